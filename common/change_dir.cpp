// `_change_dir` for Python callers, kept as a name over contextlib.chdir (3.11+): entering
// switches to the destination, leaving switches back, and a failing switch back replaces
// the block's exception, as in Python.
#include "common/change_dir.hpp"

namespace tarnel {

void register_change_dir(py::module_& m) {
    m.def(
        "_change_dir",
        [](const py::object& destination) {
            return py::module_::import("contextlib").attr("chdir")(destination);
        },
        py::arg("destination"), "_change_dir(destination)");
}

}  // namespace tarnel
