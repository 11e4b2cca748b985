// send_app: the upload of a source tree to one build server, then the build request.
//
// Per file all chunk requests run concurrently under the call's semaphore (at most
// MAX_CONCURRENCY in flight), then the file's merge; files go one after another in
// the listing's order; the build request follows the last merge. The first refusal
// prints its line and ends the call with False; errors propagate.
//
// Each chunk is read from the file only once its request holds the semaphore, so
// at most MAX_CONCURRENCY chunks of a file are in memory whatever its size, and an
// empty file is sent as one empty chunk at offset 0, so the server has a part file
// to merge.
#include "pushclient/send_app.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "common/messages.hpp"
#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "protocol/token_key.hpp"
#include "pushclient/requests.hpp"

namespace tarnel {

namespace {

// What every request of one send_app call shares.
class Upload {
public:
    Upload(py::object url, py::object name, py::object config, py::object pack_name, py::object dir_name,
           py::object key, py::object limited_upload, long long chunk_size)
        : url(std::move(url)),
          name(std::move(name)),
          config(std::move(config)),
          pack_name(std::move(pack_name)),
          dir_name(std::move(dir_name)),
          key(std::move(key)),
          limited_upload(std::move(limited_upload)),
          chunk_size(chunk_size) {}

    py::object url, name, config, pack_name, dir_name, key, limited_upload;
    long long chunk_size;
};

using UploadPtr = std::shared_ptr<const Upload>;

void print_line(const char* prefix, const py::handle& value) { py::print(py::str(prefix) + py::str(value)); }

// limited_upload(task): awaits `task` while holding the call's semaphore.
bridge::Task await_task(py::object task) {
    py::object result = co_await std::move(task);
    co_return result;
}

bridge::Task limited_upload(py::object semaphore, py::object task) {
    auto inside = [task](py::object) { return await_task(task); };
    py::object result = co_await bridge::async_with(std::move(semaphore), inside);
    co_return result;
}

// One chunk: read when its turn comes, sealed, sent; True when it was accepted.
bridge::Task read_and_send_chunk(UploadPtr upload, py::object session, py::object file, py::object dir_path,
                                 py::object file_id, long long offset, long long length, py::object total) {
    file.attr("seek")(offset);
    py::object chunk = file.attr("read")(length);
    py::object sent = co_await send_chunk_request(session, upload->url, upload->pack_name, dir_path, file_id,
                                                  py::int_(offset), std::move(chunk), total, upload->key);
    co_return sent;
}

// asyncio.gather over the tasks; when one fails, the others are cancelled and
// settled before the failure goes on, so no request of this file is still running
// (or starting) once the caller has moved on.
bridge::Task gather_or_cancel(py::list tasks) {
    py::object asyncio = py::module_::import("asyncio");
    std::exception_ptr failure;
    py::object results;
    try {
        py::object gathering = asyncio.attr("gather")(*tasks);
        results = co_await gathering;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return results;
    for (py::handle task : tasks) task.attr("cancel")();
    py::object settling = asyncio.attr("gather")(*tasks, py::arg("return_exceptions") = true);
    co_await settling;
    std::rethrow_exception(failure);
}

// All chunks of one open file, gathered; True when every chunk was accepted.
bridge::Task send_chunks(UploadPtr upload, py::object session, py::object file, py::object dir_path,
                         py::object file_id, py::object file_size) {
    const long long size = file_size.cast<long long>();
    py::list uploads;  // limited_upload(<one chunk>), in chunk order
    long long offset = 0;
    do {
        long long length = std::min(upload->chunk_size, size - offset);
        bridge::Task sending =
            read_and_send_chunk(upload, session, file, dir_path, file_id, offset, length, file_size);
        py::object chunk = bridge::make_coroutine(std::move(sending), py::str("read_and_send_chunk"),
                                                  py::str("send_app.<locals>.read_and_send_chunk"));
        uploads.append(upload->limited_upload(chunk));
        offset += length;
    } while (offset < size);
    if (uploads.size() == 1) {
        // A single chunk (most files): awaited directly, which is what gathering it
        // amounts to, without a task and a gathering future around it.
        py::object only = uploads[0];
        uploads = py::list();
        py::object accepted = co_await std::move(only);
        co_return truthy(accepted);
    }
    py::object ensure_future = py::module_::import("asyncio").attr("ensure_future");
    py::list tasks;
    for (py::handle pending : uploads) tasks.append(ensure_future(pending));
    uploads = py::list();
    py::object results = co_await gather_or_cancel(std::move(tasks));
    for (py::handle accepted : results)
        if (!truthy(accepted)) co_return false;
    co_return true;
}

// One file: its chunks, then its merge. False after a refusal (line printed).
bridge::Task upload_file(UploadPtr upload, py::object session, py::object dir_path, py::object file_name) {
    py::module_ os = py::module_::import("os");
    py::object file_id = py::str(py::module_::import("uuid").attr("uuid4")()).attr("replace")("-", "");
    py::object src_path = os.attr("path").attr("join")(upload->dir_name, dir_path, file_name);
    py::object file_size = os.attr("path").attr("getsize")(src_path);

    py::object file = py::module_::import("builtins").attr("open")(src_path, "rb");
    std::exception_ptr failure;
    py::object accepted;
    try {
        accepted = co_await send_chunks(upload, session, file, dir_path, file_id, file_size);
    } catch (...) {
        failure = std::current_exception();
    }
    file.attr("close")();
    if (failure) std::rethrow_exception(failure);

    if (!truthy(accepted)) {
        print_line("远程分片失败: ", file_name);
        co_return false;
    }
    py::object merged = co_await send_merge_request(session, upload->url, upload->pack_name, dir_path, file_id,
                                                    file_name, upload->key);
    if (!truthy(merged)) {
        print_line("远程合并失败: ", file_name);
        co_return false;
    }
    print_line("远程合并成功: ", file_name);
    co_return true;
}

bridge::Task upload_tree(UploadPtr upload, py::object file_dict, py::object session) {
    py::list directories(file_dict.attr("items")());
    for (py::handle entry : directories) {
        py::object dir_path = entry[py::int_(0)];
        py::list files(entry[py::int_(1)]);
        for (py::handle file : files) {
            py::object file_name = py::reinterpret_borrow<py::object>(file);
            py::object uploaded = co_await upload_file(upload, session, dir_path, file_name);
            if (!truthy(uploaded)) co_return false;
        }
    }
    py::object built = co_await send_build_request(session, upload->url, upload->pack_name, upload->name,
                                                   upload->config, upload->key);
    if (truthy(built)) {
        py::print(py::str("远程构建成功: ") + py::str(upload->url) + py::str("，") + py::str(upload->config));
        co_return true;
    }
    py::print(py::str("远程构建失败: ") + py::str(upload->url) + py::str("，") + py::str(upload->name));
    co_return false;
}

bridge::Task send_app(ModuleGlobals globals, py::object sources, py::object name, py::object version,
                      py::object url, py::object config) {
    py::module_ os = py::module_::import("os");
    if (!truthy(os.attr("path").attr("exists")(sources))) raise(PyExc_ValueError, messages::kSourcesMissing);
    py::object key = token_key();
    py::object pack_name = py::str(name) + py::str(version.attr("replace")(".", ""));
    py::object dir_name = os.attr("path").attr("abspath")(os.attr("path").attr("dirname")(sources));
    py::list skip_dir, skip_file;
    skip_dir.append("__pycache__");
    skip_file.append("setup.py");
    py::object file_dict = globals["_path_file_dict"](sources, py::arg("skip_dir") = skip_dir,
                                                      py::arg("skip_file") = skip_file);

    py::object semaphore = py::module_::import("asyncio").attr("Semaphore")(globals["MAX_CONCURRENCY"]);
    py::object limited = bridge::coroutine_function(
        globals.module(), "send_app.<locals>.limited_upload", "limited_upload(task)", {{"task"}},
        [semaphore](bridge::Arguments a) { return limited_upload(semaphore, a[0]); });
    auto upload = std::make_shared<const Upload>(url, name, config, pack_name, dir_name, key, limited,
                                                 globals["CHUNK_SIZE"].cast<long long>());

    py::object session_manager = py::module_::import("aiohttp").attr("ClientSession")();
    auto in_session = [upload, file_dict](py::object session) {
        return upload_tree(upload, file_dict, std::move(session));
    };
    py::object result = co_await bridge::async_with(std::move(session_manager), in_session);
    co_return result;
}

}  // namespace

void register_send_app(py::module_& m) {
    ModuleGlobals globals(m);
    bridge::def_coroutine(m, "send_app", "send_app(sources, name, version, url, config)",
                          {{"sources"}, {"name"}, {"version"}, {"url"}, {"config"}},
                          [globals](bridge::Arguments a) {
                              return send_app(globals, a[0], a[1], a[2], a[3], a[4]);
                          });
}

}  // namespace tarnel
