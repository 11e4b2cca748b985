// The two build entry points of cycompile.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `_build_file(name, source, python=sys.executable, target_path=os.getcwd(), child_dir='',
// top_level=False)`: the module is compiled under its dotted name below `child_dir`, or under
// its bare name with `top_level`.
void register_build_file(py::module_& m);

// Adds `build_cython_extensions(sources, name, python=sys.executable, target_path=os.getcwd(),
// clear=True, *, stubs=True, exclude=None)`: `stubs` false writes no `.pyi` stubs, `exclude`
// lists glob patterns of modules shipped as source.
void register_build_cython_extensions(py::module_& m);

}  // namespace tarnel
