// Looking up the asynchronous context manager protocol as `async with` does.
#include "pybridge/async_with.hpp"

namespace tarnel::bridge {

namespace {

// optional_attr yields an empty object when the attribute is missing. The TypeError then names the
// manager's type, and `missing` adds a suffix that marks a manager lacking only __aexit__.
py::object protocol_method(const py::handle& manager, const char* name, const char* missing) {
    py::object method = optional_attr(manager, name);
    if (method) return method;
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol%s",
                 Py_TYPE(manager.ptr())->tp_name, missing);
    throw py::error_already_set();
}

}  // namespace

py::object async_enter_method(const py::handle& manager) {
    return protocol_method(manager, "__aenter__", "");
}

// __aexit__ is looked up before __aenter__ is awaited, so a manager without it fails before
// entering.
py::object async_exit_method(const py::handle& manager) {
    return protocol_method(manager, "__aexit__", " (missed __aexit__ method)");
}

}  // namespace tarnel::bridge
