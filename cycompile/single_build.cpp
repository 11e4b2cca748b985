// `_build_file`: renders a setup script for one source file and runs it in a child
// interpreter, which leaves the compiled module in T/tmp/ext/<child_dir>.
#include "cycompile/builds.hpp"

#include "common/isolated_child.hpp"
#include "common/messages.hpp"
#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"
#include "cycompile/change_dir.hpp"
#include "cycompile/module_name.hpp"

namespace tarnel {

namespace {

void build_file(const ModuleGlobals& globals, const py::object& name, const py::object& source,
                const py::object& python, const py::object& target_path,
                const py::object& child_dir, bool top_level) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto builtins = py::module_::import("builtins");
    auto subprocess = py::module_::import("subprocess");

    py::object tmp_dir = os_path.attr("join")(target_path, "tmp");
    py::object build_dir = os_path.attr("join")(tmp_dir, "build");
    py::object build_lib = os_path.attr("join")(tmp_dir, "ext", child_dir);
    for (const py::object& dir : {tmp_dir, build_dir, build_lib})
        os.attr("makedirs")(dir, py::arg("exist_ok") = true);
    py::object setup_path = os_path.attr("join")(tmp_dir, "setup.py");

    py::dict context;
    py::object module_name =
        os_path.attr("splitext")(os_path.attr("basename")(source))[py::int_(0)];
    context["name"] = module_name;
    context["source"] = source;
    context["build_dir"] = build_dir;
    context["build_lib"] = build_lib;
    // Absolute, because the child runs in T/tmp and a relative T would resolve there.
    context["completed_path"] = os_path.attr("abspath")(build_lib);
    // The name the module has where it is delivered. Cython writes it into every `__module__`
    // and registers the module in `sys.modules` under it: a bare name there breaks pickles in
    // a fresh process and collides with a module of the same base name in another subpackage.
    context["full_module_name"] = top_level ? py::str(module_name)
                                            : dotted_module_name(child_dir, module_name);

    // Through the module global, so a replaced `_render_setup_content` or `_env` is honoured.
    py::object setup_code = globals["_render_setup_content"](context);
    write_text(setup_path, setup_code);

    builtins.attr("print")(messages::build_start_line("ext", source, python));

    // The log lives below the caller's directory, taken before the switch to T/tmp.
    py::object log_path = os_path.attr("join")(
        os.attr("getcwd")(), "logs", py::str("build_output_ext_") + name + py::str(".log"));
    with_open_file(builtins.attr("open")(log_path, "a"), [&](const py::object& log) {
        py::list command = isolated_python_command(python);
        command.append("setup.py");
        command.append("build_ext");
        py::object result = with_changed_dir(os_path.attr("join")(target_path, "tmp"), [&] {
            return subprocess.attr("run")(command, py::arg("check") = false,
                                          py::arg("stdout") = log,
                                          py::arg("stderr") = subprocess.attr("STDOUT"),
                                          py::arg("env") = isolated_child_environ());
        });
        if (result.attr("returncode").cast<long long>() != 0)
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
