// TarnelConductor from the sibling module, and the server's instance of it.
#include "farmserver/conductor_binding.hpp"

namespace tarnel {

void import_conductor(py::module_& m) {
    // The package is everything before the last dot of the module's full name
    // ("tarnel_build.farmserver"), so the package may be installed under any name.
    py::object package = py::str(m.attr("__name__")).attr("rpartition")(".")[py::int_(0)];
    py::object conductor = py::module_::import("importlib").attr("import_module")(".conductor", package);
    m.attr("TarnelConductor") = conductor.attr("TarnelConductor");
}

void create_build_conductor(py::module_& m) { m.attr("build_class") = m.attr("TarnelConductor")(); }

}  // namespace tarnel
