// HTTP status codes looked up in http.HTTPStatus, the one table of them.
#include "protocol/http_status.hpp"

namespace tarnel {

py::int_ http_status(const char* name) {
    py::object status = py::module_::import("http").attr("HTTPStatus")[py::str(name)];
    return py::int_(status.attr("value"));
}

long http_status_code(const char* name) { return http_status(name).cast<long>(); }

}  // namespace tarnel
