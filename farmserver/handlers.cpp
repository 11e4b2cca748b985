// The endpoint handlers. Each protocol handler waits while it receives the request body
// (at most kMaxRequestBody bytes within the body deadline, read before the token can be
// verified); the file work then runs without yielding. A build waits in the build queue and
// runs in a child process, so the loop keeps serving meanwhile; requests for a package in
// the queue are refused.
#include "farmserver/handlers.hpp"

#include <cstdint>
#include <utility>

#include "common/python_idioms.hpp"
#include "common/text_files.hpp"
#include "farmserver/build_config_check.hpp"
#include "farmserver/chunk_bounds.hpp"
#include "farmserver/directive_check.hpp"
#include "farmserver/protected_mode.hpp"
#include "farmserver/refusals.hpp"
#include "farmserver/request_body.hpp"
#include "protocol/base64.hpp"
#include "protocol/token.hpp"
#include "pybridge/bridge.hpp"

namespace tarnel {

namespace bridge = tarnel::bridge;

namespace {

// The common first steps of the protocol handlers: the client refused in protected mode
// before any of its body is read, the body (within its limits), then its token decrypted.
// A body that is not a JSON object, or has no "data", fails here (AttributeError, or
// _decrypt's TypeError for None).
bridge::Task read_payload(py::object request, std::shared_ptr<const ServerContext> context) {
    if (context->settings.serve_only_loopback) refuse_unless_loopback_client(request);
    BodyLimits limits{context->settings.body_timeout, context->unverified_bodies};
    bridge::Task reading = read_json_body(std::move(request), std::move(limits));
    py::object body = co_await std::move(reading);
    py::object token = body.attr("get")("data");
    co_return open_token(token, context->key);
}

// "file_id" in its str form (the protocol sends a str), one plain name, plus ".part".
py::str part_file_name(const py::object& file_id) {
    py::str id(file_id);
    require_plain_name(id, "file_id");
    return py::str(id + py::str(".part"));
}

// Where a chunk or merge request's part file lies: below the upload's base (its own staging
// directory when it has an id), in `dir_path`, named after `file_id`. Every field is checked
// before a path is made of it, and a package waiting in the build queue takes no file.
struct PartFile {
    py::object file_id;
    py::object base;       // the upload's base below the work directory
    py::object dir_path;   // as the request names it, checked
    py::object directory;  // the work directory's path of base/dir_path
    py::object path;       // the part file in it
};

PartFile checked_part_file(const py::object& decrypted, const ServerContext& context) {
    py::object pack_name = decrypted["pack_name"];
    py::object dir_path = decrypted["dir_path"];
    py::object file_id = decrypted["file_id"];
    require_pack_name(pack_name);
    py::object upload_id = upload_id_of(decrypted);
    context.builds->refuse_if_busy(pack_name);
    require_relative_path(dir_path, "dir_path");
    py::str part_name = part_file_name(file_id);
    const WorkDir& work = context.work_dir;
    py::object base = upload_base(pack_name, upload_id);
    return {file_id, base, dir_path, work.join_inside({base, dir_path}, "dir_path"),
            work.join_inside({base, dir_path, part_name}, "file_id")};
}

// Writes `chunk` at `offset`, keeping every byte that other chunks wrote: the file is
// opened without truncation and created when missing. O_NOFOLLOW (where it exists)
// refuses a link put in place of the part file.
void write_at(const py::object& file_path, const py::object& offset, const py::object& chunk) {
    auto os = py::module_::import("os");
    int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                py::getattr(os, "O_BINARY", py::int_(0)).cast<int>() |
                py::getattr(os, "O_NOFOLLOW", py::int_(0)).cast<int>();
    py::object fd = os.attr("open")(file_path, flags, 0666);
    py::object file;
    try {
        file = os.attr("fdopen")(fd, "wb");  // "wb" on an open descriptor does not truncate
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    with_open_file(file, [&](const py::object& part) {
        part.attr("seek")(offset);
        part.attr("write")(chunk);
    });
}

py::dict status_ok() {
    py::dict answer;
    answer["status"] = "ok";
    return answer;
}

bridge::Task build_chunk(py::object request, std::shared_ptr<const ServerContext> context) {
    bridge::Task reading = read_payload(std::move(request), context);
    py::object decrypted = co_await std::move(reading);

    py::object offset = decrypted["offset"];
    py::object chunk = base64_decode(decrypted["chunk"]);
    PartFile part = checked_part_file(decrypted, *context);
    py::object total = decrypted.attr("get")("total");
    check_chunk_bounds(offset, chunk, total, context->settings.max_file_size);

    py::module_::import("os").attr("makedirs")(part.directory, py::arg("exist_ok") = true);
    write_at(part.path, offset, chunk);
    context->coverage->record(part.path, offset.cast<std::int64_t>(), static_cast<std::int64_t>(py::len(chunk)));

    py::dict answer = status_ok();
    answer["received"] = part.file_id;
    answer["total"] = total;
    co_return answer;
}

bridge::Task build_merge(py::object request, std::shared_ptr<const ServerContext> context) {
    bridge::Task reading = read_payload(std::move(request), context);
    py::object decrypted = co_await std::move(reading);

    py::object file_name = decrypted["file_name"];
    PartFile part = checked_part_file(decrypted, *context);
    require_plain_name(file_name, "file_name");
    py::object src = part.path;
    py::object dst = context->work_dir.join_inside({part.base, part.dir_path, file_name}, "file_name");
    // shutil.move would put the part file inside a directory of that name instead.
    if (truthy(py::module_::import("os").attr("path").attr("isdir")(dst)))
        refuse_request("file_name names a directory");
    context->coverage->require_complete(src);

    py::module_::import("shutil").attr("move")(src, dst);
    context->coverage->forget(src);
    co_return status_ok();
}

bridge::Task build_build(py::object request, std::shared_ptr<const ServerContext> context) {
    bridge::Task reading = read_payload(std::move(request), context);
    py::object decrypted = co_await std::move(reading);

    py::object pack_name = decrypted["pack_name"];
    py::object dir_path = decrypted["dir_path"];
    py::object config = decrypted["config"];
    check_build_config(config);
    // The server never forwards a build: a configuration without the key is not one a client sends.
    if (!truthy(config.attr("__contains__")("url_config"))) refuse_request("config must hold url_config");

    require_pack_name(pack_name);
    py::object upload_id = upload_id_of(decrypted);
    require_relative_path(dir_path, "dir_path");
    const WorkDir& work = context->work_dir;
    refuse_code_taking_directives(work.join_inside({upload_base(pack_name, upload_id), dir_path}, "dir_path"));
    py::object package_dir = work.join_inside({pack_name, dir_path}, "dir_path");
    // An upload with its own id is built from its files alone: they replace the build
    // directory once the build holds the package's place in the queue (no chunk or merge for
    // it is taken from then on), so nothing planted there earlier reaches the build.
    py::object take_staged_files = py::none();
    if (!upload_id.is_none()) {
        py::object staged = work.join_inside({upload_base(pack_name, upload_id)}, "upload_id");
        py::object upload_root = work.join_inside({py::str(kStagingDir), upload_id}, "upload_id");
        py::object build_dir = work.join_inside({pack_name}, "pack_name");
        take_staged_files = py::cpp_function(
            [staged, upload_root, build_dir] { adopt_staged_upload(staged, upload_root, build_dir); });
    }

    // Build here, once, with this interpreter, keeping the scratch directories, and never
    // forward: without "url_config" the pipeline starts no event loop of its own inside ours.
    config["sources"] = package_dir;
    config["target_path"] = package_dir;
    config["clear"] = false;
    config["python_config"] = "self";
    config.attr("pop")("url_config");

    check_build_identity(config);
    bridge::Task building =
        run_queued_build(context->builds, context->module_name, pack_name, package_dir, config, context->key,
                         context->settings.build_timeout, take_staged_files);
    py::object answer = co_await std::move(building);
    co_return answer;
}

std::string local_name(const char* name) { return std::string("run_app.<locals>.") + name; }

// The protocol handlers take the raw request, annotated so that FastAPI passes it in.
std::vector<bridge::Parameter> request_parameter(const py::module_& m) {
    return {{"request", py::object(), m.attr("Request")}};
}

}  // namespace

py::object make_index(const py::module_& m) {
    return bridge::plain_function(m, local_name("index"), "index()", {}, [](bridge::Arguments) {
        py::dict answer;
        answer["message"] = "build api ready";
        return py::object(answer);
    });
}

py::object make_build_chunk(const py::module_& m, std::shared_ptr<const ServerContext> context) {
    return bridge::coroutine_function(
        m, local_name("build_chunk"), "build_chunk(request: Request)", request_parameter(m),
        [context](bridge::Arguments a) { return build_chunk(a[0], context); });
}

py::object make_build_merge(const py::module_& m, std::shared_ptr<const ServerContext> context) {
    return bridge::coroutine_function(
        m, local_name("build_merge"), "build_merge(request: Request)", request_parameter(m),
        [context](bridge::Arguments a) { return build_merge(a[0], context); });
}

py::object make_build_build(const py::module_& m, std::shared_ptr<const ServerContext> context) {
    return bridge::coroutine_function(
        m, local_name("build_build"), "build_build(request: Request)", request_parameter(m),
        [context](bridge::Arguments a) { return build_build(a[0], context); });
}

}  // namespace tarnel
