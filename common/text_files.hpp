// `with open(...)` for the C++ side, and the whole-text reads and writes built on it.
#pragma once

#include <pybind11/pybind11.h>

#include "common/finally.hpp"

namespace tarnel {

namespace py = pybind11;

// Runs `body(file)` and closes `file` on every way out, as a `with open(...)` block does;
// an error of the close replaces the body's, as it would in Python.
template <class Body>
decltype(auto) with_open_file(const py::object& file, Body&& body) {
    return finally([&]() -> decltype(auto) { return body(file); }, [&] { file.attr("close")(); });
}

// The whole text of `path`, read or written as UTF-8.
py::object read_text(const py::object& path);
void write_text(const py::object& path, const py::object& text);

}  // namespace tarnel
