// send_app: the upload of a source tree to one build server, then the build request.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds the coroutine function `send_app(sources, name, version, url, config)`.
void register_send_app(py::module_& m);

}  // namespace tarnel
