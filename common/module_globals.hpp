// Name resolution in a module's namespace at the call, as a Python function body does it.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// A module's globals as its functions see them. Functions resolve their sibling functions
// (and os, shutil, asyncio) here at each call, the way a function body resolves a global
// name, so assigning a module attribute changes what the next call uses.
//
// It holds the module's name and finds the module again in sys.modules at each lookup.
// Holding the module (or its __dict__) inside a function stored in that module would make
// a reference cycle through C++ state that the garbage collector cannot see.
class ModuleGlobals {
public:
    explicit ModuleGlobals(const py::module_& module);
    explicit ModuleGlobals(std::string module_name) : module_name_(std::move(module_name)) {}

    // The global `name`, else the builtin; NameError like the interpreter otherwise.
    py::object operator[](const char* name) const;

    // The module itself, for what needs the object (function metadata, attribute writes).
    py::module_ module() const;

    const std::string& module_name() const { return module_name_; }

private:
    std::string module_name_;
};

}  // namespace tarnel
