// Output directories inside the sources, by real path, and the filters built on them.
#include "common/build_outputs.hpp"

#include "common/python_idioms.hpp"

namespace tarnel {

py::set build_outputs_inside(const py::object& sources, const py::object& target_path,
                             const py::object& name) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object realpath = os_path.attr("realpath");
    py::object join = os_path.attr("join");
    py::object root = realpath(sources);
    // Results go to T/ext/<name>, T/dist/<name> and T/lib/<name>: the package's own
    // directories called ext, dist or lib are sources, not outputs.
    py::list candidates;
    candidates.append(join(target_path, "tmp"));
    for (const char* output : {"ext", "dist", "lib"}) candidates.append(join(target_path, output, name));

    py::set inside;
    for (py::handle candidate : candidates) {
        py::object real = realpath(candidate);
        if (real.equal(root)) continue;
        if (os_path.attr("commonpath")(py::make_tuple(root, real)).equal(root)) inside.add(real);
    }
    return inside;
}

bool is_build_output(const py::object& path, const py::set& outputs) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object real = os_path.attr("realpath")(path);
    bool holds_output = false;
    for (py::handle output : outputs) {
        py::object common = os_path.attr("commonpath")(py::make_tuple(output, real));
        if (common.equal(output)) return true;
        if (common.equal(real)) holds_output = true;
    }
    // A directory made only to hold outputs (T/ext holding nothing but T/ext/<name>) goes
    // with them; one that holds anything else is the package's own and stays.
    if (!holds_output || !truthy(os_path.attr("isdir")(real))) return false;
    py::list entries = os.attr("listdir")(real);
    for (py::handle entry : entries) {
        if (!is_build_output(os_path.attr("join")(real, entry), outputs)) return false;
    }
    return !entries.empty();
}

py::cpp_function ignore_build_outputs(const py::set& outputs) {
    return py::cpp_function([outputs](const py::object& directory, const py::object& names) {
        py::object join = py::module_::import("os").attr("path").attr("join");
        py::set ignored;
        for (py::handle name : names) {
            if (is_build_output(join(directory, name), outputs)) ignored.add(name);
        }
        return ignored;
    });
}

}  // namespace tarnel
