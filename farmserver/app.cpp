// run_app(port): FastAPI application, work directory, the endpoints, uvicorn on all interfaces.
#include "farmserver/app.hpp"

#include <memory>
#include <string>

#include "common/module_globals.hpp"
#include "farmserver/build_queue.hpp"
#include "farmserver/handlers.hpp"
#include "farmserver/status_endpoint.hpp"
#include "pushclient/token_key.hpp"

namespace tarnel {

namespace {

void run_app(const ModuleGlobals& globals, const py::object& port) {
    py::module_ m = globals.module();
    // A malformed TARNEL_BUILD_KEY stops the server here, before it listens.
    py::object key = token_key();

    py::object app = globals["FastAPI"]();
    py::object os = globals["os"];
    py::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "fastapi_build_work");
    os.attr("makedirs")(path, py::arg("exist_ok") = true);

    auto context = std::make_shared<const ServerContext>(
        ServerContext{WorkDir(path), key, globals.module_name(), std::make_shared<BuildQueue>()});
    app.attr("get")("/")(make_index(m));
    app.attr("get")("/status")(make_status(m, context));
    app.attr("post")("/tarnel_build/fastapi/chunk")(make_build_chunk(m, context));
    app.attr("post")("/tarnel_build/fastapi/merge")(make_build_merge(m, context));
    app.attr("post")("/tarnel_build/fastapi/build")(make_build_build(m, context));

    globals["uvicorn"].attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = port,
                                   py::arg("reload") = false);
}

}  // namespace

void register_run_app(py::module_& m) {
    ModuleGlobals globals(m);
    m.def(
        "run_app", [globals](const py::object& port) { run_app(globals, port); },
        py::arg("port"), "run_app(port)");
}

}  // namespace tarnel
