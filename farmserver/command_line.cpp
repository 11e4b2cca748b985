// main: click command over a function named "main"; rewrites ~/.pydistutils.cfg on Linux, then serves.
#include "farmserver/command_line.hpp"

#include <string>

#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"

#include "pybridge/bridge.hpp"

namespace tarnel {

namespace bridge = tarnel::bridge;

namespace {

// The builds the server runs read the user's distutils configuration, where setuptools
// takes the option as "index_url": the dashed spelling is rewritten before serving.
void rewrite_pydistutils_cfg(const ModuleGlobals& globals) {
    py::object platform = globals["sys"].attr("platform");
    if (!platform.equal(py::str("linux"))) return;
    py::object os_path = globals["os"].attr("path");
    py::object config_path = os_path.attr("expanduser")("~/.pydistutils.cfg");
    if (!truthy(os_path.attr("exists")(config_path))) return;
    py::object text = read_text(config_path);
    write_text(config_path, text.attr("replace")("index-url", "index_url"));
}

}  // namespace

void register_main(py::module_& m) {
    ModuleGlobals globals(m);
    py::object command = bridge::plain_function(
        m, "main", "main(port)", {{"port"}}, [globals](bridge::Arguments a) {
            rewrite_pydistutils_cfg(globals);
            globals["run_app"](py::arg("port") = a[0]);
            return py::object(py::none());
        });
    py::object click = m.attr("click");
    py::object port_option =
        click.attr("option")("--port", "-p", py::arg("default") = 5000, py::arg("help") = "API server port");
    m.attr("main") = click.attr("command")()(port_option(command));
}

}  // namespace tarnel
