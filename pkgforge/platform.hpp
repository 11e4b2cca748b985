// The platform table that tags every wheel with the machine that builds it.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Sets `_PLATFORM_MAP` (sys.platform -> (wheel platform tag, OS classifier)) and the
// pair `_DEFAULT_PLATFORM` that every unlisted platform gets.
void create_platform_map(py::module_& m);

// Adds `_get_platform_info()`.
void register_get_platform_info(py::module_& m);

}  // namespace tarnel
