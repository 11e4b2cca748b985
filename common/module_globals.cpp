// Name resolution in a module's namespace at the call, as a Python function body does it.
#include "common/module_globals.hpp"

#include <string>

namespace tarnel {

py::object ModuleGlobals::operator[](const char* name) const {
    if (globals_.contains(name)) return globals_[name];
    py::module_ builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, name)) return builtins.attr(name);
    PyErr_SetString(PyExc_NameError, ("name '" + std::string(name) + "' is not defined").c_str());
    throw py::error_already_set();
}

}  // namespace tarnel
