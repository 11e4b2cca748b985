// main: click command over a function named "main"; rewrites ~/.pydistutils.cfg on Linux, then serves.
#include "farmserver/command_line.hpp"

#include <string>

#include "pybridge/bridge.hpp"

namespace tarnel {

namespace bridge = tarnel::bridge;

namespace {

// The whole text of `path` read or written as UTF-8, the file closed on every way out.
py::object read_text(const py::object& path) {
    py::object file = py::module_::import("builtins").attr("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return text;
}

void write_text(const py::object& path, const py::object& text) {
    py::object file = py::module_::import("builtins").attr("open")(path, "w", py::arg("encoding") = "utf-8");
    try {
        file.attr("write")(text);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// The builds the server runs read the user's distutils configuration, where setuptools
// takes the option as "index_url": the dashed spelling is rewritten before serving.
void rewrite_pydistutils_cfg(const py::module_& m) {
    py::object platform = m.attr("sys").attr("platform");
    if (!platform.equal(py::str("linux"))) return;
    py::object os_path = m.attr("os").attr("path");
    py::object config_path = os_path.attr("expanduser")("~/.pydistutils.cfg");
    if (!py::bool_(os_path.attr("exists")(config_path))) return;
    py::object text = read_text(config_path);
    write_text(config_path, text.attr("replace")("index-url", "index_url"));
}

}  // namespace

void register_main(py::module_& m) {
    std::string module_name = py::str(m.attr("__name__"));
    py::object command = bridge::plain_function(
        m, "main", "main(port, max_file_size, protected_mode)",
        {{"port"}, {"max_file_size"}, {"protected_mode"}}, [module_name](bridge::Arguments a) {
            py::module_ module = py::module_::import(module_name.c_str());
            rewrite_pydistutils_cfg(module);
            module.attr("run_app")(py::arg("port") = a[0], py::arg("max_file_size") = a[1],
                                   py::arg("protected_mode") = a[2]);
            return py::object(py::none());
        });
    py::object click = m.attr("click");
    py::object port_option =
        click.attr("option")("--port", "-p", py::arg("default") = 5000, py::arg("help") = "API server port");
    py::object max_file_size_option = click.attr("option")(
        "--max-file-size", py::arg("type") = click.attr("IntRange")(py::arg("min") = 0),
        py::arg("default") = py::none(),
        py::arg("help") = "Largest file an upload may hold, in bytes (default: TARNEL_BUILD_MAX_FILE_SIZE, "
                          "else 2 GiB)");
    py::object protected_mode_option = click.attr("option")(
        "--protected-mode/--no-protected-mode", py::arg("default") = true,
        py::arg("help") = "While the built-in key is in use, serve only clients on this machine (default: on)");
    // click lists the parameters in the order the decorators are written, outermost first.
    m.attr("main") = click.attr("command")()(port_option(max_file_size_option(protected_mode_option(command))));
}

}  // namespace tarnel
