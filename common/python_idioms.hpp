// Idioms of Python code written once for the C++ side: the truth test and `getattr(obj, name, None)`.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// `bool(value)`, with the exception of a failing `__bool__` passed on.
inline bool truthy(const py::handle& value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// Attribute lookup that treats a missing attribute as absent: returns a null object without
// an error; other errors raise.
py::object optional_attr(const py::handle& obj, const char* name);

}  // namespace tarnel
