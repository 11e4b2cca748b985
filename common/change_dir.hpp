// `_change_dir`: the standard library's directory switch under the name the modules expose.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `_change_dir(destination)`: a context manager (contextlib.chdir) that switches the
// process's current directory to `destination` and back on every way out. Child processes
// that only need another directory get `cwd=` instead: switching the whole process for
// them would move every other thread too.
void register_change_dir(py::module_& m);

}  // namespace tarnel
