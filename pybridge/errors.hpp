// Moving errors between C++ exceptions and the Python error indicator without losing them.
#pragma once

#include <exception>

#include <pybind11/pybind11.h>

namespace tarnel::bridge {

namespace py = pybind11;

// Sets the Python error for a failure caught in C++: a py::error_already_set is
// restored as it was fetched (type, value and traceback unchanged, no new
// __context__); other C++ exceptions go through pybind11's translators.
void set_python_error(const std::exception_ptr& failure) noexcept;

// Sets the exception instance `exc` as the current error, with its own traceback:
// through PyErr_Restore, which chains nothing onto it (PyErr_SetObject would make the
// error being handled its __context__).
void restore_exception(PyObject* exc) noexcept;

// An error_already_set holding the exception instance `exc`, raised as it is
// (restore_exception).
py::error_already_set error_from_exception(const py::handle& exc);

// The (type, value, traceback) triple that `__aexit__` receives for a failure.
struct ExceptionParts {
    py::object type;
    py::object value;
    py::object traceback;
};
ExceptionParts exception_parts(const std::exception_ptr& failure);

}  // namespace tarnel::bridge
