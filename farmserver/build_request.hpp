// What the build endpoint checks and prepares before it hands a configuration to the conductor.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Refuses (status 400) a configuration whose "name" is not a valid Python package name
// or whose version could name a path: both become directory and file names below the
// uploaded directory, and reach the upload command inside the wheel's path.
// `config` is one that check_build_config let through.
void check_build_identity(const py::object& config);

// Removes what earlier work left inside `package_dir`: the scratch directory, compiled
// tree, wheels and library copy of an earlier build of `name`, and the part files of
// uploads that never reached their merge. A repeated build then compiles the uploaded
// sources alone and gives the same wheel as the first.
void remove_earlier_outputs(const py::object& package_dir, const py::object& name);

}  // namespace tarnel
