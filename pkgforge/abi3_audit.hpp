// The check every stable-ABI wheel passes before it is kept: abi3audit over the whole wheel.
#pragma once

#include <pybind11/pybind11.h>

#include "common/abi3.hpp"

namespace tarnel {

namespace py = pybind11;

// Raises RuntimeError naming each offending module (and symbol) when the wheel at `wheel_path`
// holds an extension module that is not a stable-ABI module of `choice`: one without the
// abi3 suffix, or one that abi3audit (--strict, minimum `choice`) finds using symbols outside
// that stable ABI. abi3audit runs with this interpreter, where it is installed with us.
void audit_abi3_wheel(const py::object& wheel_path, const abi3::Choice& choice);

}  // namespace tarnel
