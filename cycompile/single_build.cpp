// `_build_file`: renders a setup script for one source file and runs it in a child
// interpreter, which leaves the compiled module in T/tmp/ext/<child_dir>.
#include "cycompile/builds.hpp"

#include "common/isolated_child.hpp"
#include "common/log_names.hpp"
#include "common/messages.hpp"
#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "common/sandbox.hpp"
#include "common/text_files.hpp"
#include "cycompile/module_build.hpp"
#include "cycompile/module_name.hpp"

namespace tarnel {

namespace {

void build_file(const ModuleGlobals& globals, const py::object& name, const py::object& source,
                const py::object& python, const py::object& target_path,
                const py::object& child_dir, bool top_level) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto builtins = py::module_::import("builtins");

    py::object tmp_dir = os_path.attr("join")(target_path, "tmp");
    py::object build_dir = os_path.attr("join")(tmp_dir, "build");
    py::object build_lib = os_path.attr("join")(tmp_dir, "ext", child_dir);
    for (const py::object& dir : {tmp_dir, build_dir, build_lib})
        os.attr("makedirs")(dir, py::arg("exist_ok") = true);
    py::object setup_path = os_path.attr("join")(tmp_dir, "setup.py");

    // Refused before anything is written when the interpreter cannot keep the scratch
    // directory off its module search path.
    py::list command = isolated_python_command(python);
    const Confinement confinement = read_confinement();
    // A top-level module (a single file delivered at the top of T) keeps its bare name.
    py::str module_name = top_level ? module_file_stem(source)
                                    : dotted_module_name(child_dir, module_file_stem(source));
    py::dict context = module_setup_context(module_name, source, build_dir, build_lib);
    write_setup_script(globals, context, setup_path);
    print_build_started(source, python);

    // The log lives below the caller's directory; the child runs in T/tmp.
    py::object log_path = build_log_path(current_logs_dir(), kExtLogKind, name);
    with_open_file(builtins.attr("open")(log_path, "a"), [&](const py::object& log) {
        if (wait_for_child(start_module_child(confinement, command, tmp_dir, source, log)) != 0)
            raise(PyExc_RuntimeError, messages::kExtBuildFailed);
    });
}

}  // namespace

void register_build_file(py::module_& m) {
    // Defaults name the interpreter and directory of the moment the module is loaded.
    py::object default_python = py::module_::import("sys").attr("executable");
    py::object default_target = py::module_::import("os").attr("getcwd")();
    ModuleGlobals globals(m);
    m.def(
        "_build_file",
        [globals](const py::object& name, const py::object& source, const py::object& python,
                  const py::object& target_path, const py::object& child_dir,
                  const py::object& top_level) {
            build_file(globals, name, source, python, target_path, child_dir, truthy(top_level));
        },
        py::arg("name"), py::arg("source"), py::arg("python") = default_python,
        py::arg("target_path") = default_target, py::arg("child_dir") = "",
        py::arg("top_level") = false,
        "_build_file(name, source, python=sys.executable, target_path=os.getcwd(), child_dir='', "
        "top_level=False)");
}

}  // namespace tarnel
