// Type stubs for the compiled modules of a tree build, made from their sources by mypy's stubgen.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// One module of the listing as the stub writer sees it: every `.py` file takes part in the
// analysis (so names imported across the package resolve), only the wanted ones get a stub.
struct StubSource {
    py::object source;     // the module's source file
    py::str module_name;   // its dotted name in the delivered tree ("pkg" for pkg/__init__.py)
    py::object stub_path;  // where its stub goes in the staging tree
    bool wanted;           // compiled and without a hand-written stub beside it
};

// Writes the stub of every wanted module, with the semantic analysis of mypy's stubgen run
// for the language version of `python` (the interpreter the modules are compiled for), so
// `if sys.version_info >= ...` blocks are read as that interpreter reads them. The text
// depends only on the sources, their dotted names, that version and mypy's own version:
// neither paths nor time nor the packages installed beside this process reach it, so a
// build server writes the same stubs as a local build. A module stubgen cannot read raises
// RuntimeError naming it.
void write_module_stubs(const py::object& python, const std::vector<StubSource>& modules);

}  // namespace tarnel
