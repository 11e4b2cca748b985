// The part files that uploads which never reached their merge left in a package directory.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Removes every part file below `package_dir`, as the chunk endpoint names them for the
// client's file ids: they would be copied into the wheel as data files.
void remove_stale_part_files(const py::object& package_dir);

}  // namespace tarnel
