// `GET /status`: what the server is building and waiting to build, for its operators.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "farmserver/handlers.hpp"

namespace tarnel {

namespace py = pybind11;

// `status()`: a coroutine function, so that it reads the build queue on the loop that changes it.
py::object make_status(const py::module_& m, std::shared_ptr<const ServerContext> context);

}  // namespace tarnel
