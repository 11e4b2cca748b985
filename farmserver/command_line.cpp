// main: click command over a function named "main"; rewrites ~/.pydistutils.cfg on Linux, then serves.
#include "farmserver/command_line.hpp"

#include <string>

#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"
#include "farmserver/build_isolation.hpp"
#include "pybridge/bridge.hpp"

namespace tarnel {

namespace bridge = tarnel::bridge;

namespace {

// The builds the server runs read the user's distutils configuration, where setuptools
// takes the option as "index_url": the dashed spelling is rewritten before serving.
void rewrite_pydistutils_cfg(const ModuleGlobals& globals) {
    // Only on Linux; on any other platform the file is neither read nor written.
    py::object platform = globals["sys"].attr("platform");
    if (!platform.equal(py::str("linux"))) return;
    py::object os_path = globals["os"].attr("path");
    py::object config_path = os_path.attr("expanduser")("~/.pydistutils.cfg");
    // A missing file stays missing: nothing is created for a user who has no distutils
    // configuration.
    if (!truthy(os_path.attr("exists")(config_path))) return;
    py::object text = read_text(config_path);
    // str.replace changes every occurrence anywhere in the text, comments included, so
    // "extra-index-url" becomes "extra-index_url" too.
    write_text(config_path, text.attr("replace")("index-url", "index_url"));
}

}  // namespace

void register_main(py::module_& m) {
    // The globals are captured by value in the lambda, so the command can use them whenever click
    // calls it.
    ModuleGlobals globals(m);
    py::object command = bridge::plain_function(
        m, "main", "main(port, max_file_size, protected_mode, sandbox, build_timeout)",
        {{"port"}, {"max_file_size"}, {"protected_mode"}, {"sandbox"}, {"build_timeout"}},
        [globals](bridge::Arguments a) {
            // A usage error's line rather than a traceback: the operator has a package to install.
            if (truthy(a[3])) {
                // a[3] is the sandbox flag; this check runs before the configuration is rewritten
                // or the server started, so a refused start changes nothing on disk.
                py::object refusal = sandbox_refusal();
                if (!refusal.is_none()) {
                    py::object usage_error = globals["click"].attr("ClickException")(refusal);
                    // Raised as the ClickException instance's own type, so click prints its one
                    // "Error:" line and exits with status 1 instead of a traceback.
                    raise(reinterpret_cast<PyObject*>(Py_TYPE(usage_error.ptr())), usage_error);
                }
            }
            // Runs on every start, with or without the sandbox.
            rewrite_pydistutils_cfg(globals);
            globals["run_app"](py::arg("port") = a[0], py::arg("max_file_size") = a[1],
                               py::arg("protected_mode") = a[2], py::arg("sandbox") = a[3],
                               py::arg("build_timeout") = a[4]);
            // Reached only once run_app has returned; the command then returns None.
            return py::object(py::none());
        });
    py::object click = m.attr("click");
    // No type is given, so click takes the port's type from its default, an int.
    py::object port_option =
        click.attr("option")("--port", "-p", py::arg("default") = 5000, py::arg("help") = "API server port");
    // IntRange(min=0) refuses a negative size; without the option, None reaches run_app.
    py::object max_file_size_option = click.attr("option")(
        "--max-file-size", py::arg("type") = click.attr("IntRange")(py::arg("min") = 0),
        py::arg("default") = py::none(),
        py::arg("help") = "Largest file an upload may hold, in bytes (default: TARNEL_BUILD_MAX_FILE_SIZE, "
                          "else 2 GiB)");
    // The flag pair gives True for --protected-mode and False for --no-protected-mode.
    py::object protected_mode_option = click.attr("option")(
        "--protected-mode/--no-protected-mode", py::arg("default") = true,
        py::arg("help") = "While the built-in key is in use, serve only clients on this machine (default: on)");
    py::object sandbox_option = click.attr("option")(
        "--sandbox/--no-sandbox", py::arg("default") = true,
        py::arg("help") = "Run every build child in a bubblewrap sandbox that sees only its own job (default: on; "
                          "the server refuses to start without bubblewrap unless --no-sandbox is given)");
    // min_open makes the bound exclusive: 0 is refused, 0.5 accepted.
    py::object build_timeout_option = click.attr("option")(
        "--build-timeout", py::arg("type") = click.attr("FloatRange")(py::arg("min") = 0, py::arg("min_open") = true),
        py::arg("default") = py::none(),
        py::arg("help") = "Seconds a build may take before it is stopped (default: TARNEL_BUILD_TIMEOUT, else 1800)");
    // click lists the parameters in the order the decorators are written, outermost first.
    m.attr("main") = click.attr("command")()(port_option(
        max_file_size_option(protected_mode_option(sandbox_option(build_timeout_option(command))))));
}

}  // namespace tarnel
