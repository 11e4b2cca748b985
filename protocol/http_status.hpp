// HTTP status codes of the protocol, by their names in http.HTTPStatus.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The code that http.HTTPStatus names `name` ("OK", "BAD_GATEWAY", ...), as a plain int: an
// IntEnum member would print and serialise by its name on some interpreters. A name that
// http.HTTPStatus lacks raises KeyError, so a misspelt status cannot answer with a wrong code.
py::int_ http_status(const char* name);

// The same code as a C++ integer, for comparisons.
long http_status_code(const char* name);

}  // namespace tarnel
