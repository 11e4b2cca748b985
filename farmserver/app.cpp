// run_app(port, ...): FastAPI application, work directory, the endpoints, uvicorn on all interfaces.
#include "farmserver/app.hpp"

#include <memory>
#include <string>

#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "farmserver/build_isolation.hpp"
#include "farmserver/build_queue.hpp"
#include "farmserver/handlers.hpp"
#include "farmserver/protected_mode.hpp"
#include "farmserver/server_settings.hpp"
#include "farmserver/status_endpoint.hpp"
#include "protocol/token_key.hpp"
#include "protocol/wire.hpp"

namespace tarnel {

namespace {

// Builds all per-server state once, then blocks inside uvicorn.run until the server stops; the
// handlers share that state only through the one context made below.
void run_app(const ModuleGlobals& globals, const py::object& port, const py::object& max_file_size,
             bool protected_mode, bool sandbox, const py::object& build_timeout) {
    py::module_ m = globals.module();
    // A malformed TARNEL_BUILD_KEY or limit, or a sandbox that cannot be made, stops the server
    // here, before it listens.
    py::bytes key = token_key();
    // The key comes first because the settings take it; a non-None max_file_size or build_timeout
    // replaces the environment value and its default.
    ServerSettings settings = read_server_settings(max_file_size, protected_mode, key, build_timeout, sandbox);
    // With sandbox on, this raises when bubblewrap is missing or unusable; in both modes it
    // records the choice in os.environ, where the build children find it.
    prepare_build_isolation(sandbox);
    auto unverified_bodies = std::make_shared<UnverifiedBodies>(settings.unverified_body_limit);

    py::object app = globals["FastAPI"]();
    py::object os = globals["os"];
    // The work directory is "fastapi_build_work" under the directory the server was started in;
    // exist_ok lets a restart reuse one that is already there.
    py::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "fastapi_build_work");
    os.attr("makedirs")(path, py::arg("exist_ok") = true);

    // The context is const and shared by pointer, so every endpoint uses the same work directory,
    // build queue, chunk coverage and budget for unverified bodies.
    auto context = std::make_shared<const ServerContext>(
        ServerContext{WorkDir(path), key, globals.module_name(), settings, unverified_bodies,
                      std::make_shared<BuildQueue>(), std::make_shared<ChunkCoverage>()});
    // app.get(path) returns FastAPI's decorator, and calling it with the handler registers the
    // route.
    app.attr("get")("/")(make_index(m));
    app.attr("get")("/status")(make_status(m, context));
    app.attr("post")(wire::kChunkPath)(make_build_chunk(m, context));
    app.attr("post")(wire::kMergePath)(make_build_merge(m, context));
    app.attr("post")(wire::kBuildPath)(make_build_build(m, context));

    // Tells whether the key in use is the built-in one, which together with protected_mode decides
    // what the announcement says.
    announce_key_and_protection(key.equal(builtin_token_key()), protected_mode);
    announce_build_isolation(settings);
    globals["uvicorn"].attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = port,
                                   py::arg("reload") = false);
}

}  // namespace

void register_run_app(py::module_& m) {
    // The lambda captures these globals by value, so run_app can reach them after this function
    // returns.
    ModuleGlobals globals(m);
    m.def(
        "run_app",
        [globals](const py::object& port, const py::object& max_file_size, const py::object& protected_mode,
                  const py::object& sandbox, const py::object& build_timeout) {
            // Both flags go through Python truth, so a 0 or None counts as false, like False.
            run_app(globals, port, max_file_size, truthy(protected_mode), truthy(sandbox), build_timeout);
        },
        py::arg("port"), py::arg("max_file_size") = py::none(), py::arg("protected_mode") = true,
        py::arg("sandbox") = true, py::arg("build_timeout") = py::none(),
        "run_app(port, max_file_size=None, protected_mode=True, sandbox=True, build_timeout=None)");
}

}  // namespace tarnel
