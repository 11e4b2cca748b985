// Name resolution in a module's namespace at the call, as a Python function body does it.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The module's own namespace. Functions resolve their sibling functions (and os, shutil,
// asyncio) here at each call, the way a function body resolves a global name, so assigning
// a module attribute changes what the next call uses.
class ModuleGlobals {
public:
    explicit ModuleGlobals(py::dict globals) : globals_(std::move(globals)) {}

    // The global `name`, else the builtin; NameError like the interpreter otherwise.
    py::object operator[](const char* name) const;

private:
    py::dict globals_;
};

}  // namespace tarnel
