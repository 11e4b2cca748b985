// run_app(port, ...): FastAPI application, work directory, the endpoints, uvicorn on all interfaces.
#include "farmserver/app.hpp"

#include <memory>
#include <string>

#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "farmserver/build_queue.hpp"
#include "farmserver/handlers.hpp"
#include "farmserver/protected_mode.hpp"
#include "farmserver/server_settings.hpp"
#include "farmserver/status_endpoint.hpp"
#include "protocol/token_key.hpp"
#include "protocol/wire.hpp"

namespace tarnel {

namespace {

void run_app(const ModuleGlobals& globals, const py::object& port, const py::object& max_file_size,
             bool protected_mode) {
    py::module_ m = globals.module();
    // A malformed TARNEL_BUILD_KEY or limit stops the server here, before it listens.
    py::bytes key = token_key();
    ServerSettings settings = read_server_settings(max_file_size, protected_mode, key);
    auto unverified_bodies = std::make_shared<UnverifiedBodies>(settings.unverified_body_limit);

    py::object app = globals["FastAPI"]();
    py::object os = globals["os"];
    py::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "fastapi_build_work");
    os.attr("makedirs")(path, py::arg("exist_ok") = true);

    auto context = std::make_shared<const ServerContext>(
        ServerContext{WorkDir(path), key, globals.module_name(), settings, unverified_bodies,
                      std::make_shared<BuildQueue>()});
    app.attr("get")("/")(make_index(m));
    app.attr("get")("/status")(make_status(m, context));
    app.attr("post")(wire::kChunkPath)(make_build_chunk(m, context));
    app.attr("post")(wire::kMergePath)(make_build_merge(m, context));
    app.attr("post")(wire::kBuildPath)(make_build_build(m, context));

    announce_key_and_protection(key.equal(builtin_token_key()), protected_mode);
    globals["uvicorn"].attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = port,
                                   py::arg("reload") = false);
}

}  // namespace

void register_run_app(py::module_& m) {
    ModuleGlobals globals(m);
    m.def(
        "run_app",
        [globals](const py::object& port, const py::object& max_file_size, const py::object& protected_mode) {
            run_app(globals, port, max_file_size, truthy(protected_mode));
        },
        py::arg("port"), py::arg("max_file_size") = py::none(), py::arg("protected_mode") = true,
        "run_app(port, max_file_size=None, protected_mode=True)");
}

}  // namespace tarnel
