// The build endpoint's answer for each way a build can end.
#include "farmserver/build_answer.hpp"

#include "farmserver/log_tail.hpp"
#include "protocol/http_status.hpp"

namespace tarnel {

namespace {

// "reason" and "log_tail" are left out of the JSON when None, so a plain success is {"status":
// "ok"} with 200.
py::object json_answer(const char* http_name, const char* status, const py::object& reason,
                       const py::object& tail = py::none()) {
    py::dict content;
    content["status"] = status;
    if (!reason.is_none()) content["reason"] = reason;
    if (!tail.is_none()) content["log_tail"] = tail;
    return py::module_::import("fastapi.responses")
        .attr("JSONResponse")(py::arg("content") = content, py::arg("status_code") = http_status(http_name));
}

}  // namespace

py::object stopped_answer() {
    return json_answer("SERVICE_UNAVAILABLE", "stopped", py::str("the build server is shutting down; the build did not run to its end"));
}

py::object build_answer(const py::object& outcome, const py::object& exit_code, bool stopped,
                        const py::object& key) {
    // A child that never reported gives no outcome: if the server stopped it the answer is 503,
    // otherwise a crash gives 500 with its exit code.
    if (outcome.is_none() && stopped) return stopped_answer();
    if (outcome.is_none())
        return json_answer("INTERNAL_SERVER_ERROR", "error", py::str("the build process ended with exit code {}").format(exit_code));
    // A timed-out outcome holds only "time_limit", so it is tested first; {:g} turns 600.0 into
    // "600 s" and keeps 1.5 as "1.5 s".
    py::object time_limit = outcome.attr("get")("time_limit");
    if (!time_limit.is_none())
        return json_answer("INTERNAL_SERVER_ERROR", "error",
                           py::str("the build was stopped at its time limit of {:g} s (--build-timeout, "
                                   "TARNEL_BUILD_TIMEOUT)")
                               .format(time_limit));
    py::object error = outcome.attr("get")("error");
    if (!error.is_none()) {
        // The reason reads "type: message", for example "RuntimeError: no compiler".
        py::str reason = py::str("{}: {}").format(error, outcome["message"]);
        // The end of what the build logged: the compiler's own message is there.
        py::object tail = py::none();
        py::object text = outcome.attr("get")("log_text");
        // The tail is added only when the child captured log text as a str.
        if (py::isinstance<py::str>(text)) tail = log_tail(text, key);
        // The reason passes through without_secrets so that the key is never echoed to the client.
        return json_answer("INTERNAL_SERVER_ERROR", "error", without_secrets(reason, key), tail);
    }
    py::object not_published = outcome["not_published"];
    // An empty list means every wheel was published; otherwise the names are joined, so ["a.whl",
    // "b.whl"] gives "a.whl, b.whl" with 502.
    if (py::len(not_published) > 0) {
        py::str names = py::str(", ").attr("join")(not_published);
        return json_answer("BAD_GATEWAY", "failed", py::str("the package index did not accept the wheel(s): ") + names);
    }
    return json_answer("OK", "ok", py::none());
}

}  // namespace tarnel
