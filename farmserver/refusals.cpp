// How a handler refuses a request: an HTTP error status with a reason, and nothing written.
#include "farmserver/refusals.hpp"

#include <pybind11/pybind11.h>

#include "common/python_idioms.hpp"

namespace tarnel {

namespace py = pybind11;

void refuse_request(const std::string& reason, int status_code) {
    py::object http_exception = py::module_::import("fastapi").attr("HTTPException");
    py::object error = http_exception(py::arg("status_code") = status_code, py::arg("detail") = reason);
    raise(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error);
}

}  // namespace tarnel
