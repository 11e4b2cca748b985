// Log file names of the builds.
#include "common/log_names.hpp"

namespace tarnel {

// With logs_dir "logs", kind "ext" and name "pkg" this gives "logs/build_output_ext_pkg.log" on
// POSIX.
py::object build_log_path(const py::object& logs_dir, const char* kind, const py::object& name) {
    return py::module_::import("os").attr("path").attr("join")(
        logs_dir, py::str("build_output_{}_{}.log").format(kind, name));
}

// The working directory is read at each call, so a later os.chdir changes the result.
py::object current_logs_dir() {
    auto os = py::module_::import("os");
    return os.attr("path").attr("join")(os.attr("getcwd")(), "logs");
}

}  // namespace tarnel
