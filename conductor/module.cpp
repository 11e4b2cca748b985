// Module conductor: TarnelConductor (compile, pack, publish, remote builds) and the tarnel-build command line.
#include <pybind11/pybind11.h>

#include "conductor/cli/command_line.hpp"
#include "conductor/conductor.hpp"

namespace py = pybind11;

PYBIND11_MODULE(conductor, m) {
    py::options options;
    options.disable_function_signatures();

    for (const char* name : {"os", "asyncio", "shutil", "click"})
        m.attr(name) = py::module_::import(name);
    tarnel::conductor::import_siblings(m);
    tarnel::conductor::register_conductor_class(m);
    tarnel::conductor::register_command_line(m);
}
