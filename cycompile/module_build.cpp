// The pieces of one module's child build that `_build_file` and the tree build share.
#include "cycompile/module_build.hpp"

#include "common/isolated_child.hpp"
#include "common/messages.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"

namespace tarnel {

namespace {

// The child's command line, formed in this one place for every module build.
py::list module_child_command(const py::list& interpreter) {
    py::list command;  // a new list: the interpreter's part is shared by every child
    for (py::handle part : interpreter) command.append(part);
    command.append("setup.py");
    command.append("build_ext");
    return command;
}

// How long a terminated child may take to exit before it is killed.
constexpr double kStopGraceSeconds = 5.0;

}  // namespace

py::str module_file_stem(const py::object& source) {
    auto os_path = py::module_::import("os").attr("path");
    return os_path.attr("splitext")(os_path.attr("basename")(source))[py::int_(0)];
}

py::dict module_setup_context(const py::str& module_name, const py::object& source,
                              const py::object& build_dir, const py::object& build_lib) {
    auto os_path = py::module_::import("os").attr("path");
    py::dict context;
    context["name"] = module_file_stem(source);
    context["source"] = source;
    context["build_dir"] = build_dir;
    context["build_lib"] = build_lib;
    // Absolute, because the child runs in a directory of its own and a relative path would
    // resolve there.
    context["completed_path"] = os_path.attr("abspath")(build_lib);
    // The name the module has where it is delivered. Cython writes it into every `__module__`
    // and registers the module in `sys.modules` under it: a bare name there breaks pickles in
    // a fresh process and collides with a module of the same base name in another subpackage.
    context["full_module_name"] = module_name;
    return context;
}

void write_setup_script(const ModuleGlobals& globals, const py::dict& context,
                        const py::object& setup_path) {
    // Through the module global, so a replaced `_render_setup_content` or `_env` is honoured.
    write_text(setup_path, globals["_render_setup_content"](context));
}

void print_build_started(const py::object& source, const py::object& python) {
    py::module_::import("builtins").attr("print")(messages::build_start_line("ext", source, python));
}

py::object start_module_child(const Confinement& confinement, const py::list& command,
                              const py::object& work_dir, const py::object& source, const py::object& log) {
    auto subprocess = py::module_::import("subprocess");
    py::list read_only;
    read_only.append(source);
    py::list child_command = confined_command(confinement, module_child_command(command), work_dir, read_only);
    return subprocess.attr("Popen")(child_command, py::arg("cwd") = work_dir,
                                    py::arg("stdout") = log,
                                    py::arg("stderr") = subprocess.attr("STDOUT"),
                                    py::arg("env") = isolated_child_environ());
}

int wait_for_child(const py::object& child) {
    try {
        return child.attr("wait")().cast<int>();
    } catch (...) {
        child.attr("kill")();
        child.attr("wait")();
        throw;
    }
}

void stop_child(const py::object& child) {
    if (!child.attr("poll")().is_none()) return;
    child.attr("terminate")();
    try {
        child.attr("wait")(py::arg("timeout") = kStopGraceSeconds);
    } catch (py::error_already_set& error) {
        if (!error.matches(py::module_::import("subprocess").attr("TimeoutExpired"))) throw;
        child.attr("kill")();
        child.attr("wait")();
    }
}

bool is_built_module(const py::str& entry, const py::str& module_name) {
    if (!truthy(entry.attr("startswith")(module_name))) return false;
    py::str suffix = entry[py::slice(py::len(module_name), py::len(entry), 1)];
    if (!truthy(suffix.attr("startswith")(".")) ||
        !truthy(suffix.attr("endswith")(py::make_tuple(".so", ".pyd"))))
        return false;
    // At most one tag between the module name and the final extension: a longer
    // dotted tail belongs to a module whose own name continues with a dot.
    return suffix.attr("count")(".").cast<int>() <= 2;
}

py::object find_built_module(const py::object& directory, const py::str& module_name) {
    for (py::handle entry : py::module_::import("os").attr("listdir")(directory)) {
        if (is_built_module(py::reinterpret_borrow<py::str>(entry), module_name))
            return py::reinterpret_borrow<py::object>(entry);
    }
    return py::none();
}

}  // namespace tarnel
