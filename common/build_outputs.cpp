// Output directories inside the sources by real path, the filters built on them, their removal.
#include "common/build_outputs.hpp"

#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

// T/tmp is the build's scratch directory as a whole; results go to T/<kind>/<name> for each
// kind: the package's own directories called ext, dist or lib are sources, not outputs.
constexpr const char* kScratchDir = "tmp";
constexpr const char* kOutputKinds[] = {"ext", "dist", "lib"};

}  // namespace

py::set build_outputs_inside(const py::object& sources, const py::object& target_path,
                             const py::object& name) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object realpath = os_path.attr("realpath");
    py::object join = os_path.attr("join");
    py::object root = realpath(sources);
    py::list candidates;
    candidates.append(join(target_path, kScratchDir));
    for (const char* kind : kOutputKinds) candidates.append(join(target_path, kind, name));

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

void remove_earlier_outputs(const py::object& target_path, const py::object& name) {
    auto os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object rmtree = py::module_::import("shutil").attr("rmtree");

    // The scratch directory belongs to the build as a whole: with "clear" false it keeps
    // the staging tree, whose stale files would reach the new result.
    py::object scratch = os_path.attr("join")(target_path, kScratchDir);
    if (truthy(os_path.attr("isdir")(scratch))) rmtree(scratch);

    for (const char* kind : kOutputKinds) {
        py::object parent = os_path.attr("join")(target_path, kind);
        py::object own = os_path.attr("join")(parent, name);
        if (truthy(os_path.attr("isdir")(own))) rmtree(own);
        // An emptied output directory would otherwise be listed as part of the package.
        if (truthy(os_path.attr("isdir")(parent)) && py::len(os.attr("listdir")(parent)) == 0)
            os.attr("rmdir")(parent);
    }
}

}  // namespace tarnel
