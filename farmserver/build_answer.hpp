// The build endpoint's answer for each way a build can end.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// A JSON response from a child's outcome (see child_waiter): {"status": "ok"} when every wheel
// was published; 502 with the wheels the index did not take; 500 with the exception's type and
// message when the build failed (and "log_tail", the end of what the build logged), or the exit code when the child ended without reporting (503
// instead when the server stopped it). `key` never appears in a reason, nor the index password.
py::object build_answer(const py::object& outcome, const py::object& exit_code, bool stopped,
                        const py::object& key);

// The 503 answer of a build that never started because the server stops.
py::object stopped_answer();

}  // namespace tarnel
