// The dotted name under which a module of a package tree is compiled.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// `child_dir` (a listing key such as "pkg/a", with either separator) with its separators as
// dots, then `module_name`: "pkg.a.utils". An empty `child_dir` gives `module_name` alone.
py::str dotted_module_name(const py::object& child_dir, const py::object& module_name);

}  // namespace tarnel
