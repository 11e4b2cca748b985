// The build endpoint's answer for each way a build can end.
#include "farmserver/build_answer.hpp"

namespace tarnel {

namespace {

py::object json_answer(int status_code, const char* status, const py::object& reason) {
    py::dict content;
    content["status"] = status;
    if (!reason.is_none()) content["reason"] = reason;
    return py::module_::import("fastapi.responses")
        .attr("JSONResponse")(py::arg("content") = content, py::arg("status_code") = status_code);
}

// An exception's message can quote anything the build saw; the secrets a client must never
// read are blanked out of it.
py::str without_secrets(py::str text, const py::object& key) {
    py::list secrets;
    secrets.append(key.attr("decode")("latin-1"));
    secrets.append(key.attr("hex")());
    py::object password = py::module_::import("os").attr("environ").attr("get")("TWINE_PASSWORD");
    if (!password.is_none()) secrets.append(password);
    for (py::handle secret : secrets)
        if (py::len(secret) > 0) text = text.attr("replace")(secret, "***");
    return text;
}

}  // namespace

py::object stopped_answer() {
    return json_answer(503, "stopped", py::str("the build server is shutting down; the build did not run to its end"));
}

py::object build_answer(const py::object& outcome, const py::object& exit_code, bool stopped,
                        const py::object& key) {
    if (outcome.is_none() && stopped) return stopped_answer();
    if (outcome.is_none())
        return json_answer(500, "error", py::str("the build process ended with exit code {}").format(exit_code));
    py::object time_limit = outcome.attr("get")("time_limit");
    if (!time_limit.is_none())
        return json_answer(500, "error",
                           py::str("the build was stopped at its time limit of {:g} s (--build-timeout, "
                                   "TARNEL_BUILD_TIMEOUT)")
                               .format(time_limit));
    py::object error = outcome.attr("get")("error");
    if (!error.is_none()) {
        py::str reason = py::str("{}: {}").format(error, outcome["message"]);
        return json_answer(500, "error", without_secrets(reason, key));
    }
    py::object not_published = outcome["not_published"];
    if (py::len(not_published) > 0) {
        py::str names = py::str(", ").attr("join")(not_published);
        return json_answer(502, "failed", py::str("the package index did not accept the wheel(s): ") + names);
    }
    return json_answer(200, "ok", py::none());
}

}  // namespace tarnel
