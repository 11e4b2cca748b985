// Name resolution in a module's namespace at the call, as a Python function body does it.
#include "common/module_globals.hpp"

#include "common/python_idioms.hpp"

namespace tarnel {

ModuleGlobals::ModuleGlobals(const py::module_& module) : module_name_(py::str(module.attr("__name__"))) {}

py::module_ ModuleGlobals::module() const { return py::module_::import(module_name_.c_str()); }

py::object ModuleGlobals::operator[](const char* name) const {
    py::dict globals = module().attr("__dict__");
    if (globals.contains(name)) return globals[name];
    py::module_ builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, name)) return builtins.attr(name);
    raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
}

}  // namespace tarnel
