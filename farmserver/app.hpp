// run_app: the web application of the build server, served by uvicorn.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `run_app(port)`.
void register_run_app(py::module_& m);

}  // namespace tarnel
