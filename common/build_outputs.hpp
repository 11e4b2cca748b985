// A build's output directories: which of them lie inside the source tree it reads, and their removal.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Real paths of T/tmp, T/ext/<name>, T/dist/<name> and T/lib/<name> (T = `target_path`)
// that lie inside `sources`. A build with T inside its sources (a build server builds with
// target_path == sources) must not read these back: its own scratch, earlier results and
// copies would land in the new result, and a copy into itself never ends. Empty when T
// lies elsewhere; the sources' own root is never counted.
py::set build_outputs_inside(const py::object& sources, const py::object& target_path,
                             const py::object& name);

// True when `path` resolves to one of `outputs`, to a place below one, or to a directory
// that holds nothing but outputs.
bool is_build_output(const py::object& path, const py::set& outputs);

// A `shutil.copytree` ignore callable that drops the entries `is_build_output` names, so a
// directory called "dist" elsewhere in the package is still copied.
py::cpp_function ignore_build_outputs(const py::set& outputs);

// Removes what an earlier build of `name` left below `target_path`: T/tmp, T/ext/<name>,
// T/dist/<name> and T/lib/<name>, and each of T/ext, T/dist and T/lib that this empties. A
// repeated build into its own sources then compiles the sources alone and gives the same
// wheel as the first.
void remove_earlier_outputs(const py::object& target_path, const py::object& name);

}  // namespace tarnel
