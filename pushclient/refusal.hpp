// What the console shows of a refused request: a bounded, decoded and escaped body.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "pybridge/bridge.hpp"

namespace tarnel {

namespace py = pybind11;

// The most of a refusal's body that is read and printed: a server's error text is
// short, and a hostile one must not make the client read or print megabytes.
constexpr std::size_t kRefusalBodyLimit = 64 * 1024;

// Prints what a refused request answered: for a redirect, that it was not followed
// and where it pointed; then at most kRefusalBodyLimit bytes of the body, decoded
// with replacement characters and escaped, and how much was cut. Ends with None.
bridge::Task print_refusal(py::object response);

// The same for a refused build request, whose JSON answer may carry "log_tail", the last
// lines of the failed build's log: the answer is printed without it (as a server without
// that field would have answered), and the call ends with {"ok": False, "status": <code>,
// "reason": <the answer's reason or None>, "log_tail": <str or None>} for the caller, which
// prints the tail under its own line.
bridge::Task print_build_refusal(py::object response);

// Prints a build log tail line by line, indented under a heading, each line escaped.
void print_log_tail(const py::object& log_tail);

}  // namespace tarnel
