// TarnelConductor._save_lib: a copy of the sources per package version under target_path/lib.
#include "conductor/conductor.hpp"

#include "common/build_outputs.hpp"

namespace tarnel::conductor {

void save_lib(const ModuleGlobals& globals, const py::object& sources, const py::object& target_path,
              const py::object& name, const py::object& version) {
    py::object os_path = globals["os"].attr("path");
    py::object shutil = globals["shutil"];
    py::object lib_path = os_path.attr("join")(target_path, "lib", name);
    py::object version_copy = os_path.attr("join")(lib_path, py::str(name) + py::str("-") + py::str(version));
    if (truthy(os_path.attr("exists")(version_copy))) shutil.attr("rmtree")(version_copy);

    // With target_path inside the sources the copy lands inside what it copies (below
    // T/lib/<name>): leave out the build's outputs (earlier wheels, copies and scratch).
    py::set excluded = build_outputs_inside(sources, target_path, name);
    if (excluded.empty())
        shutil.attr("copytree")(sources, version_copy);
    else
        shutil.attr("copytree")(sources, version_copy, py::arg("ignore") = ignore_build_outputs(excluded));
}

}  // namespace tarnel::conductor
