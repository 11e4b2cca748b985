// TarnelConductor._save_lib: a copy of the sources per package version under target_path/lib.
#include "conductor/conductor.hpp"

namespace tarnel::conductor {

namespace {

// The copy's destination and the build's output directories that lie inside the
// source tree (a build server builds with target_path == sources). Copying them
// would copy the copy into itself, and earlier wheels and copies with it.
py::set outputs_inside(const py::object& os_path, const py::object& sources,
                       const py::object& target_path, const py::object& lib_whl_path) {
    py::object realpath = os_path.attr("realpath");
    py::object root = realpath(sources);
    py::set inside;
    for (py::object candidate :
         {os_path.attr("join")(target_path, "tmp"), os_path.attr("join")(target_path, "ext"),
          os_path.attr("join")(target_path, "dist"), os_path.attr("join")(target_path, "lib"),
          lib_whl_path}) {
        py::object real = realpath(candidate);
        if (real.equal(root)) continue;
        if (os_path.attr("commonpath")(py::make_tuple(root, real)).equal(root)) inside.add(real);
    }
    return inside;
}

// A copytree `ignore` callable that drops exactly the entries resolving to `excluded`.
py::cpp_function ignore_paths(const py::object& os_path, const py::set& excluded) {
    return py::cpp_function([os_path, excluded](const py::object& directory, const py::object& names) {
        py::set ignored;
        for (py::handle name : names) {
            py::object entry = os_path.attr("realpath")(os_path.attr("join")(directory, name));
            if (excluded.contains(entry)) ignored.add(name);
        }
        return ignored;
    });
}

}  // namespace

void save_lib(const ModuleGlobals& g, const py::object& sources, const py::object& target_path,
              const py::object& name, const py::object& version) {
    py::object os_path = g["os"].attr("path");
    py::object shutil = g["shutil"];
    py::object lib_path = os_path.attr("join")(target_path, "lib", name);
    py::object lib_whl_path = os_path.attr("join")(lib_path, py::str(name) + py::str("-") + py::str(version));
    if (truthy(os_path.attr("exists")(lib_whl_path))) shutil.attr("rmtree")(lib_whl_path);

    py::set excluded = outputs_inside(os_path, sources, target_path, lib_whl_path);
    if (excluded.empty())
        shutil.attr("copytree")(sources, lib_whl_path);
    else
        shutil.attr("copytree")(sources, lib_whl_path, py::arg("ignore") = ignore_paths(os_path, excluded));
}

}  // namespace tarnel::conductor
