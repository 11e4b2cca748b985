// The build endpoint's checks of a client's configuration, made before any build step.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Refuses (status 400, with the reason) a configuration that would make the build run a
// program the client names or read or write outside the uploaded package: "config" and its
// "setup_config" must be dicts; "setup_config" may not hold the keywords that the pipeline
// passes to the packer itself ("python", "sources", "name", "target_path", "clear"); and
// "package_data", when given and true, maps names to lists of patterns that are each relative
// and stay inside the package: not absolute, no drive, no ".." component (under "/" or "\");
// "exclude", when given, is a list of strings and "stubs" is true or false. "abi3", when given
// and not None, is a CPython version "3.X" from 3.11 on, and only there: "setup_config" may
// not hold it.
void check_build_config(const py::object& config);

// Refuses (status 400) a configuration whose "name" is not a valid Python package name
// or whose version could name a path: both become directory and file names below the
// uploaded directory, and reach the upload command inside the wheel's path.
// `config` is one that check_build_config let through.
void check_build_identity(const py::object& config);

}  // namespace tarnel
