// The wheel build entry point of pkgforge.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `build_cython_wheel(sources, name, python=sys.executable, target_path=os.getcwd(),
// clear=True, **kwargs)`; both defaults are taken now, when the module loads.
void register_build_cython_wheel(py::module_& m);

}  // namespace tarnel
