// Idioms of Python code written once for the C++ side: the truth test, `getattr(obj, name, None)`
// and `raise`.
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

// `raise type(value)`: `value` is the message, or an exception instance of `type`. The one way
// this code raises an exception of its own (RuntimeError included: std::runtime_error would
// reach Python the same, but only through pybind11's translator).
[[noreturn]] void raise(PyObject* type, const py::handle& value);
[[noreturn]] void raise(PyObject* type, const char* message);

}  // namespace tarnel
