// Running work with another current directory, restored on every way out.
#pragma once

#include <pybind11/pybind11.h>

#include "common/finally.hpp"

namespace tarnel {

namespace py = pybind11;

// Runs `body` with `destination` as the process's current directory (os.chdir), then
// changes back. A failing change back replaces the body's exception, as in Python.
template <class Body>
decltype(auto) with_changed_dir(const py::object& destination, Body&& body) {
    auto os = py::module_::import("os");
    py::object original_dir = os.attr("getcwd")();
    os.attr("chdir")(destination);
    return finally(body, [&] { os.attr("chdir")(original_dir); });
}

// Adds `_change_dir(destination)`: a contextlib.contextmanager over a one-step
// generator that switches to `destination` and back.
void register_change_dir(py::module_& m);

}  // namespace tarnel
