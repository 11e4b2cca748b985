// Output directories inside the sources, by real path, and the filters built on them.
#include "cycompile/build_outputs.hpp"

namespace tarnel {

// Collects the real paths of the build's output directories (tmp, ext, dist, lib under
// target_path, plus `extra`) that lie strictly inside the real path of `sources`. The resulting
// set feeds is_build_output, which checks whether a path resolves into any of them.
// ignore_build_outputs wraps that check in the (directory, names) callable that shutil.copytree's
// `ignore` argument takes.
py::set build_outputs_inside(const py::object& sources, const py::object& target_path,
                             const py::list& extra) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object realpath = os_path.attr("realpath");
    py::object join = os_path.attr("join");
    py::object root = realpath(sources);
    py::list candidates;
    for (const char* output : {"tmp", "ext", "dist", "lib"}) candidates.append(join(target_path, output));
    for (py::handle path : extra) candidates.append(path);

    py::set inside;
    for (py::handle candidate : candidates) {
        py::object real = realpath(candidate);
        // An output that is the sources root itself is skipped; otherwise every file in the
        // sources would count as build output.
        if (real.equal(root)) continue;
        // With root /a/src, /a/src/dist is kept (commonpath /a/src), while /a/dist is skipped
        // (commonpath /a).
        if (os_path.attr("commonpath")(py::make_tuple(root, real)).equal(root)) inside.add(real);
    }
    return inside;
}

bool is_build_output(const py::object& path, const py::set& outputs) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object real = os_path.attr("realpath")(path);
    for (py::handle output : outputs) {
        // commonpath compares whole components, so /a/src/distx does not count as inside
        // /a/src/dist, as a string prefix test would.
        if (os_path.attr("commonpath")(py::make_tuple(output, real)).equal(output)) return true;
    }
    return false;
}

py::cpp_function ignore_build_outputs(const py::set& outputs) {
    // `outputs` is captured by value, so the set lives as long as the returned function.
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
