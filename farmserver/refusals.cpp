// How a handler refuses a request: an HTTP error status with a reason, and nothing written.
#include "farmserver/refusals.hpp"

#include <pybind11/pybind11.h>

#include "common/python_idioms.hpp"
#include "protocol/http_status.hpp"

namespace tarnel {

namespace py = pybind11;

void refuse_request(const std::string& reason, const char* status) {
    py::object http_exception = py::module_::import("fastapi").attr("HTTPException");
    py::object error = http_exception(py::arg("status_code") = http_status(status), py::arg("detail") = reason);
    raise(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error);
}

}  // namespace tarnel
