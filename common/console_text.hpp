// Text from elsewhere (a server's answer, a build log) made safe to print on one terminal line.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// `text` with every character that str.isprintable() rejects (line breaks, escape
// sequences, bidirectional overrides...) written as its Python escape (\n, \x1b,
// \u202e), so a server's text stays on one line and cannot drive the terminal.
py::str escape_unprintable(const py::str& text);

}  // namespace tarnel
