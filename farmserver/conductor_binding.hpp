// The server's one tie to the rest of the package: the conductor that runs its builds.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// `from .conductor import TarnelConductor` (relative to the module's own package).
void import_conductor(py::module_& m);

// `build_class`: the one TarnelConductor instance that every build request uses.
void create_build_conductor(py::module_& m);

}  // namespace tarnel
