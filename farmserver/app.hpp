// run_app: the web application of the build server, served by uvicorn.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `run_app(port, max_file_size=None, protected_mode=True)`: `max_file_size` (bytes)
// replaces TARNEL_BUILD_MAX_FILE_SIZE and its default when it is not None; a false
// `protected_mode` serves every address even with the built-in key.
void register_run_app(py::module_& m);

}  // namespace tarnel
