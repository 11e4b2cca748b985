// Idioms of Python code written once for the C++ side (the out-of-line ones).
#include "common/python_idioms.hpp"

namespace tarnel {

py::object optional_attr(const py::handle& obj, const char* name) {
    PyObject* found = PyObject_GetAttrString(obj.ptr(), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

void raise(PyObject* type, const py::handle& value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

void raise(PyObject* type, const char* message) { raise(type, py::str(message)); }

}  // namespace tarnel
