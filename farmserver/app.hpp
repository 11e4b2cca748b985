// run_app: the web application of the build server, served by uvicorn.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `run_app(port, max_file_size=None, protected_mode=True, sandbox=True, build_timeout=None)`:
// `max_file_size` (bytes) replaces TARNEL_BUILD_MAX_FILE_SIZE and its default when it is not
// None; a false `protected_mode` serves every address even with the built-in key; a false
// `sandbox` runs the builds without bubblewrap; `build_timeout` (seconds) replaces
// TARNEL_BUILD_TIMEOUT and its default when it is not None.
void register_run_app(py::module_& m);

}  // namespace tarnel
