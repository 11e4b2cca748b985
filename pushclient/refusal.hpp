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

// `text` with every character that str.isprintable() rejects (line breaks, escape
// sequences, bidirectional overrides...) written as its Python escape (\n, \x1b,
// \u202e), so a server's text stays on one line and cannot drive the terminal.
py::str escape_unprintable(const py::str& text);

// Prints what a refused request answered: for a redirect, that it was not followed
// and where it pointed; then at most kRefusalBodyLimit bytes of the body, decoded
// with replacement characters and escaped, and how much was cut. Ends with None.
bridge::Task print_refusal(py::object response);

}  // namespace tarnel
