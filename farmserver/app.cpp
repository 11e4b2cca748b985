// run_app(port, ...): FastAPI application, work directory, the endpoints, uvicorn on all interfaces.
#include "farmserver/app.hpp"

#include <memory>
#include <string>

#include "cycompile/python_idioms.hpp"
#include "farmserver/build_queue.hpp"
#include "farmserver/handlers.hpp"
#include "farmserver/protected_mode.hpp"
#include "farmserver/server_settings.hpp"
#include "farmserver/status_endpoint.hpp"
#include "protocol/token_key.hpp"
#include "protocol/wire.hpp"

namespace tarnel {

namespace {

void run_app(const std::string& module_name, const py::object& port, const py::object& max_file_size,
             bool protected_mode) {
    // Module globals are looked up at the call, as a Python function body would.
    py::module_ m = py::module_::import(module_name.c_str());
    // A malformed TARNEL_BUILD_KEY or limit stops the server here, before it listens.
    py::bytes key = token_key();
    ServerSettings settings = read_server_settings(max_file_size, protected_mode, key);
    auto unverified_bodies = std::make_shared<UnverifiedBodies>(settings.unverified_body_limit);

    py::object app = m.attr("FastAPI")();
    py::object os = m.attr("os");
    py::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "fastapi_build_work");
    os.attr("makedirs")(path, py::arg("exist_ok") = true);

    auto context = std::make_shared<const ServerContext>(
        ServerContext{WorkDir(path), key, module_name, settings, unverified_bodies,
                      std::make_shared<BuildQueue>()});
    app.attr("get")("/")(make_index(m));
    app.attr("get")("/status")(make_status(m, context));
    app.attr("post")(wire::kChunkPath)(make_build_chunk(m, context));
    app.attr("post")(wire::kMergePath)(make_build_merge(m, context));
    app.attr("post")(wire::kBuildPath)(make_build_build(m, context));

    announce_key_and_protection(key.equal(builtin_token_key()), protected_mode);
    m.attr("uvicorn").attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = port,
                                  py::arg("reload") = false);
}

}  // namespace

void register_run_app(py::module_& m) {
    // The module is found again by name at each call: holding it here would tie it into a
    // reference cycle through its own attribute.
    std::string module_name = py::str(m.attr("__name__"));
    m.def(
        "run_app",
        [module_name](const py::object& port, const py::object& max_file_size, const py::object& protected_mode) {
            run_app(module_name, port, max_file_size, truthy(protected_mode));
        },
        py::arg("port"), py::arg("max_file_size") = py::none(), py::arg("protected_mode") = true,
        "run_app(port, max_file_size=None, protected_mode=True)");
}

}  // namespace tarnel
