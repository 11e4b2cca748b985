// The compiler directives a build on this server refuses: those that take code or paths.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Refuses the build request (400, naming the file and the directive) when a source of the
// package below `package_dir` names, in its header comments (`# cython: name=value, ...`), a
// directive that pastes its value into the C file (`callspec`, `c_compile_guard`), names a
// file to write or read (`control_flow.*`, `set_initial_path`) or is one of Cython's own test
// hooks (`test_*`). This is the clear answer to the obvious spelling; the sandbox that every
// build child runs in is what contains the rest (decorators can be aliased).
void refuse_code_taking_directives(const py::object& package_dir);

}  // namespace tarnel
