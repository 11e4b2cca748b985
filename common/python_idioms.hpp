// Idioms of Python code written once for the C++ side: the truth test, `getattr(obj, name, None)`
// and `with open(...)`.
#pragma once

#include <exception>
#include <type_traits>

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

// Runs `body(file)` and closes `file` on every way out, as a `with open(...)` block does;
// an error of the close replaces the body's, as it would in Python.
template <class Body>
decltype(auto) with_open_file(const py::object& file, Body&& body) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<decltype(body(file))>) {
            body(file);
            file.attr("close")();
            return;
        } else {
            auto result = body(file);
            file.attr("close")();
            return result;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    file.attr("close")();
    std::rethrow_exception(failure);
}

}  // namespace tarnel
