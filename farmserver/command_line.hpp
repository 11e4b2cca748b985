// The server's command line: `main`, a click command with the port, file-size and protection options.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `main`: click.command() over click.option("--port", "-p", default=5000),
// click.option("--max-file-size") and click.option("--protected-mode/--no-protected-mode")
// over a callable named "main" that prepares the distutils configuration and calls `run_app`.
void register_main(py::module_& m);

}  // namespace tarnel
