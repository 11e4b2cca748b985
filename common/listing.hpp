// The source-tree listing shared by cycompile (what to compile) and pushclient (what to upload).
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Maps each directory of the tree below `root` (keys relative to root's parent,
// so the first component is root's own name) to the plain file names in it.
py::dict path_file_dict(const py::object& root, const py::object& skip_dir,
                        const py::object& skip_file);

// Adds `_path_file_dict(obj, skip_dir=None, skip_file=None)` to the module.
void register_path_file_dict(py::module_& m);

}  // namespace tarnel
