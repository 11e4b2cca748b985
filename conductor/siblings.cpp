// Binding to the sibling modules: `from .pkgforge import build_cython_wheel` and friends.
#include "conductor/conductor.hpp"

namespace tarnel::conductor {

namespace {

// The package this module belongs to: __package__ when the import system set it,
// else everything before the last dot of __name__.
py::object own_package(const py::module_& m) {
    py::object package = py::getattr(m, "__package__", py::none());
    if (!package.is_none() && truthy(package)) return package;
    return py::str(m.attr("__name__")).attr("rpartition")(".")[py::int_(0)];
}

// from .<module> import <name>, with the ImportError that statement raises for a missing name.
py::object import_from(const py::object& package, const char* module, const char* name) {
    py::object importlib = py::module_::import("importlib");
    py::object sibling = importlib.attr("import_module")(py::str(".") + py::str(module), package);
    if (py::hasattr(sibling, name)) return sibling.attr(name);
    py::object message = py::str("cannot import name '{}' from '{}' ({})")
                             .format(name, sibling.attr("__name__"),
                                     py::getattr(sibling, "__file__", py::str("unknown location")));
    py::object error = py::module_::import("builtins").attr("ImportError")(
        message, py::arg("name") = sibling.attr("__name__"),
        py::arg("path") = py::getattr(sibling, "__file__", py::none()));
    raise(PyExc_ImportError, error);
}

}  // namespace

void import_siblings(py::module_& m) {
    py::object package = own_package(m);
    m.attr("build_cython_wheel") = import_from(package, "pkgforge", "build_cython_wheel");
    m.attr("build_cython_extensions") = import_from(package, "cycompile", "build_cython_extensions");
    m.attr("send_app") = import_from(package, "pushclient", "send_app");
}

}  // namespace tarnel::conductor
