// run_app(port): FastAPI application, work directory, the endpoints, uvicorn on all interfaces.
#include "farmserver/app.hpp"

#include <memory>
#include <string>

#include "farmserver/build_queue.hpp"
#include "farmserver/handlers.hpp"
#include "farmserver/status_endpoint.hpp"
#include "protocol/token_key.hpp"
#include "protocol/wire.hpp"

namespace tarnel {

namespace {

void run_app(const std::string& module_name, const py::object& port) {
    // Module globals are looked up at the call, as a Python function body would.
    py::module_ m = py::module_::import(module_name.c_str());
    // A malformed TARNEL_BUILD_KEY stops the server here, before it listens.
    py::object key = token_key();

    py::object app = m.attr("FastAPI")();
    py::object os = m.attr("os");
    py::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "fastapi_build_work");
    os.attr("makedirs")(path, py::arg("exist_ok") = true);

    auto context = std::make_shared<const ServerContext>(
        ServerContext{WorkDir(path), key, module_name, std::make_shared<BuildQueue>()});
    app.attr("get")("/")(make_index(m));
    app.attr("get")("/status")(make_status(m, context));
    app.attr("post")(wire::kChunkPath)(make_build_chunk(m, context));
    app.attr("post")(wire::kMergePath)(make_build_merge(m, context));
    app.attr("post")(wire::kBuildPath)(make_build_build(m, context));

    m.attr("uvicorn").attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = port,
                                  py::arg("reload") = false);
}

}  // namespace

void register_run_app(py::module_& m) {
    // The module is found again by name at each call: holding it here would tie it into a
    // reference cycle through its own attribute.
    std::string module_name = py::str(m.attr("__name__"));
    m.def(
        "run_app", [module_name](const py::object& port) { run_app(module_name, port); },
        py::arg("port"), "run_app(port)");
}

}  // namespace tarnel
