// send_app: the upload of a source tree to one build server, then the build request.
//
// Up to TARNEL_BUILD_UPLOAD_FILES files (default 8) are uploaded at once, taken in
// the listing's order. Per file all chunk requests run concurrently under the file's
// semaphore (at most MAX_CONCURRENCY in flight), then the file's merge; the build
// request follows once every file is merged. Over a link with some latency, most of
// one small file's time is spent waiting for its two answers: several files in
// flight fill that wait. The first refusal prints its line, no further file starts,
// and the call ends with False once the files already under way have ended; errors
// cancel the files under way and propagate.
//
// Each chunk is read from the file only once its request holds the semaphore, so
// at most files x MAX_CONCURRENCY chunks are in memory whatever the sizes, and an
// empty file is sent as one empty chunk at offset 0, so the server has a part file
// to merge.
#include "pushclient/send_app.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/messages.hpp"
#include "common/module_globals.hpp"
#include "common/environment.hpp"
#include "common/python_idioms.hpp"
#include "protocol/token_key.hpp"
#include "pushclient/refusal.hpp"
#include "pushclient/requests.hpp"

namespace tarnel {

namespace {

// What every request of one send_app call shares.
class Upload {
public:
    Upload(py::object url, py::object name, py::object config, py::object pack_name, py::object dir_name,
           py::object key, py::object max_concurrency, long long chunk_size)
        : upload_id(py::module_::import("uuid").attr("uuid4")().attr("hex")),
          url(std::move(url)),
          name(std::move(name)),
          config(std::move(config)),
          pack_name(std::move(pack_name)),
          dir_name(std::move(dir_name)),
          key(std::move(key)),
          max_concurrency(std::move(max_concurrency)),
          chunk_size(chunk_size) {}

    // A fresh random id in every request of this upload: the server builds this upload's files
    // alone, whatever an earlier upload left under the same pack name.
    py::object upload_id;
    py::object url, name, config, pack_name, dir_name, key, max_concurrency;
    long long chunk_size;
    // The connections of the chunk and merge requests; null: they go through the session.
    DirectConnectionsPtr direct;
};

// The files of the tree in the listing's order, handed out to the uploads in flight.
struct FileQueue {
    std::vector<std::pair<py::object, py::object>> files;  // (dir_path, file name)
    std::size_t next = 0;
    bool refused = false;  // once set, no further file starts
};
using FileQueuePtr = std::shared_ptr<FileQueue>;

// TARNEL_BUILD_UPLOAD_FILES: how many files are uploaded at once, a positive integer.
long long upload_files_setting() {
    constexpr long long kMostFiles = 1LL << 62;
    return environment_count("TARNEL_BUILD_UPLOAD_FILES", kMostFiles,
                             "TARNEL_BUILD_UPLOAD_FILES must be a positive integer, not {!r}")
        .value_or(8);
}

using UploadPtr = std::shared_ptr<const Upload>;

// TARNEL_BUILD_UPLOAD_HTTP: "direct" (the default) sends chunks and merges on the upload's own
// keep-alive connections, "aiohttp" through the session like the build request.
bool direct_http_setting() {
    py::object value = environment_value("TARNEL_BUILD_UPLOAD_HTTP");
    if (value.is_none()) return true;
    py::str text = py::str(value).attr("strip")().attr("lower")();
    if (text.equal(py::str("direct"))) return true;
    if (text.equal(py::str("aiohttp"))) return false;
    raise(PyExc_ValueError, py::str("TARNEL_BUILD_UPLOAD_HTTP must be direct or aiohttp, not {!r}").format(value));
}

// The total time-out of a session made with aiohttp's defaults, which the direct requests keep.
py::object default_request_timeout() {
    py::object client = py::module_::import("aiohttp.client");
    py::object defaults = py::getattr(client, "DEFAULT_TIMEOUT", py::none());
    return defaults.is_none() ? py::object(py::float_(300.0)) : py::object(defaults.attr("total"));
}

void print_line(const char* prefix, const py::handle& value) { py::print(py::str(prefix) + py::str(value)); }

// One chunk: read when its turn comes, sealed, sent; True when it was accepted.
bridge::Task read_and_send_chunk(UploadPtr upload, py::object session, py::object file, py::object dir_path,
                                 py::object file_id, long long offset, long long length, py::object total) {
    file.attr("seek")(offset);
    py::object chunk = file.attr("read")(length);
    py::object sent = co_await send_chunk_request(session, upload->url, upload->pack_name, dir_path, file_id,
                                                  py::int_(offset), std::move(chunk), total, upload->key,
                                                  upload->upload_id, upload->direct);
    co_return sent;
}

// limited_upload: one chunk while holding its file's semaphore. The chunk's own coroutine is
// made only once the semaphore is held, so a chunk cancelled while it waits (another chunk's
// request failed) leaves no coroutine behind that was never awaited.
bridge::Task limited_upload(py::object semaphore, UploadPtr upload, py::object session, py::object file,
                            py::object dir_path, py::object file_id, long long offset, long long length,
                            py::object total) {
    auto inside = [=](py::object) {
        return read_and_send_chunk(upload, session, file, dir_path, file_id, offset, length, total);
    };
    py::object result = co_await bridge::async_with(std::move(semaphore), inside);
    co_return result;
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
    if (size <= upload->chunk_size) {
        // A single chunk (most files): sent directly, which is what holding a semaphore of
        // MAX_CONCURRENCY and gathering one request amounts to, without either around it.
        py::object accepted = co_await read_and_send_chunk(upload, session, file, dir_path, file_id, 0, size,
                                                           file_size);
        co_return truthy(accepted);
    }
    // A semaphore per file: each file in flight keeps at most MAX_CONCURRENCY chunks out.
    py::object semaphore = py::module_::import("asyncio").attr("Semaphore")(upload->max_concurrency);
    py::list uploads;  // limited_upload(<one chunk>), in chunk order
    long long offset = 0;
    do {
        long long length = std::min(upload->chunk_size, size - offset);
        bridge::Task limited =
            limited_upload(semaphore, upload, session, file, dir_path, file_id, offset, length, file_size);
        uploads.append(bridge::make_coroutine(std::move(limited), py::str("limited_upload"),
                                              py::str("send_app.<locals>.limited_upload")));
        offset += length;
    } while (offset < size);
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
                                                    file_name, upload->key, upload->upload_id, upload->direct);
    if (!truthy(merged)) {
        print_line("远程合并失败: ", file_name);
        co_return false;
    }
    print_line("远程合并成功: ", file_name);
    co_return true;
}

// One of the uploads in flight: takes the next file until none is left or one was refused.
bridge::Task upload_files(UploadPtr upload, FileQueuePtr queue, py::object session) {
    while (!queue->refused && queue->next < queue->files.size()) {
        auto [dir_path, file_name] = queue->files[queue->next++];
        py::object uploaded = co_await upload_file(upload, session, dir_path, file_name);
        if (!truthy(uploaded)) queue->refused = true;
    }
    co_return py::none();
}

bridge::Task upload_tree(UploadPtr upload, py::object file_dict, py::object session, long long in_flight) {
    auto queue = std::make_shared<FileQueue>();
    py::list directories(file_dict.attr("items")());
    for (py::handle entry : directories) {
        py::object dir_path = entry[py::int_(0)];
        py::list files(entry[py::int_(1)]);
        for (py::handle file : files)
            queue->files.emplace_back(dir_path, py::reinterpret_borrow<py::object>(file));
    }
    const std::size_t uploads = std::min<std::size_t>(static_cast<std::size_t>(in_flight), queue->files.size());
    if (uploads == 1) {
        py::object done = co_await upload_files(upload, queue, session);
    } else if (uploads > 1) {
        py::object ensure_future = py::module_::import("asyncio").attr("ensure_future");
        py::list tasks;
        for (std::size_t i = 0; i < uploads; ++i) {
            bridge::Task taking = upload_files(upload, queue, session);
            tasks.append(ensure_future(bridge::make_coroutine(std::move(taking), py::str("upload_files"),
                                                              py::str("send_app.<locals>.upload_files"))));
        }
        py::object done = co_await gather_or_cancel(std::move(tasks));
    }
    if (queue->refused) co_return false;

    // Every merge has been answered: only now may the server build.
    py::object answer = co_await send_build_request(session, upload->url, upload->pack_name, upload->name,
                                                    upload->config, upload->key, upload->upload_id);
    if (truthy(answer["ok"])) {
        py::print(py::str("远程构建成功: ") + py::str(upload->url) + py::str("，") + py::str(upload->config));
        co_return true;
    }
    py::print(py::str("远程构建失败: ") + py::str(upload->url) + py::str("，") + py::str(upload->name));
    print_log_tail(answer["log_tail"]);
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

    const long long in_flight = upload_files_setting();
    const bool direct_http = direct_http_setting();
    auto made = std::make_shared<Upload>(url, name, config, pack_name, dir_name, key, globals["MAX_CONCURRENCY"],
                                         globals["CHUNK_SIZE"].cast<long long>());
    if (direct_http) made->direct = DirectConnections::for_url(url, default_request_timeout());
    UploadPtr upload = made;
    made = nullptr;

    py::object session_manager = py::module_::import("aiohttp").attr("ClientSession")();
    auto in_session = [upload, file_dict, in_flight](py::object session) {
        return upload_tree(upload, file_dict, std::move(session), in_flight);
    };
    std::exception_ptr failure;
    py::object result;
    try {
        result = co_await bridge::async_with(std::move(session_manager), in_session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (upload->direct) upload->direct->close();
    if (failure) std::rethrow_exception(failure);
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
