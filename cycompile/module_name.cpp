// Forms the dotted module name from a listing key and a module name.
#include "cycompile/module_name.hpp"

namespace tarnel {

py::str dotted_module_name(const py::object& child_dir, const py::object& module_name) {
    auto os = py::module_::import("os");
    py::object sep = os.attr("sep");
    py::object altsep = os.attr("altsep");
    py::str dir = py::str(child_dir);
    if (!altsep.is_none()) dir = dir.attr("replace")(altsep, sep);
    py::list parts;
    for (py::handle part : dir.attr("split")(sep)) {
        // "pkg//a" and "./pkg" name the same directory as "pkg/a" and "pkg".
        if (py::len(part) == 0 || py::str(part).equal(py::str("."))) continue;
        parts.append(part);
    }
    parts.append(module_name);
    return py::str(".").attr("join")(parts);
}

}  // namespace tarnel
