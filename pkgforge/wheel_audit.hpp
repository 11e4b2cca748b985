// The check of a Linux wheel's platform tag against what its compiled modules need.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `_audit_decision(report, plat_name)`: what to do with a wheel tagged `plat_name` given
// auditwheel's `show --json` answer for it, as ("keep", None), ("repair", policy) or
// ("refuse", None).
void register_audit_decision(py::module_& m);

// Checks the Linux wheel at `wheel_path` (tagged `plat_name`) with auditwheel before it
// leaves the build: keeps it when its binaries need no more than the tag claims, repairs and
// retags it with `auditwheel repair` to the policy they meet, or raises RuntimeError naming
// the module and the symbol that no policy allows. Returns the path of the wheel to deliver
// (the same one, or the repaired one in the same directory). Anything but a Linux wheel with
// compiled modules passes unchecked; TARNEL_BUILD_AUDIT=0 turns the check off.
py::object audit_linux_wheel(const py::object& wheel_path, const py::object& plat_name,
                             const py::object& log);

}  // namespace tarnel
