// Module conductor: the class TarnelConductor that drives compile, pack, publish and remote builds.
#include <pybind11/pybind11.h>

#include "conductor/conductor.hpp"

namespace py = pybind11;

PYBIND11_MODULE(conductor, m) {
    py::options options;
    options.disable_function_signatures();

    for (const char* name : {"os", "asyncio", "shutil"})
        m.attr(name) = py::module_::import(name);
    tarnel::conductor::import_siblings(m);
    tarnel::conductor::register_conductor_class(m);
}
