// `GET /status`: what the server is building and waiting to build, for its operators.
#include "farmserver/status_endpoint.hpp"

#include "farmserver/build_queue.hpp"
#include "pybridge/bridge.hpp"

namespace tarnel {

namespace bridge = tarnel::bridge;

namespace {

// The answer starts from the build queue's own description, and the keys set below replace any
// keys of the same name in it. It adds the interpreter's path and version, and the protected-mode
// and sandbox flags taken from the settings.
bridge::Task status(std::shared_ptr<const ServerContext> context) {
    py::dict answer = context->builds->describe();
    answer["python"] = py::module_::import("sys").attr("executable");
    answer["python_version"] = py::module_::import("platform").attr("python_version")();
    answer["protected_mode"] = py::bool_(context->settings.serve_only_loopback);
    answer["sandbox"] = py::bool_(context->settings.sandbox);
    co_return answer;
}

}  // namespace

// The lambda holds its own share of the context, so the ServerContext stays alive as long as the
// lambda does. Each call starts a fresh status coroutine over that same context.
py::object make_status(const py::module_& m, std::shared_ptr<const ServerContext> context) {
    return bridge::coroutine_function(m, "run_app.<locals>.status", "status()", {},
                                      [context](bridge::Arguments) { return status(context); });
}

}  // namespace tarnel
