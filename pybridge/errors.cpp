// Moving errors between C++ exceptions and the Python error indicator without losing them.
#include "pybridge/errors.hpp"

#include <pybind11/detail/exception_translation.h>

namespace tarnel::bridge {

void set_python_error(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        // The same translators pybind11 applies when a bound function throws.
        py::detail::try_translate_exceptions();
    }
}

void restore_exception(PyObject* exc) noexcept {
    PyObject* traceback = PyException_GetTraceback(exc);  // new reference or null
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), traceback);
}

py::error_already_set error_from_exception(const py::handle& exc) {
    restore_exception(exc.ptr());
    return py::error_already_set();
}

ExceptionParts exception_parts(const std::exception_ptr& failure) {
    py::object value;
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        value = error.value();
    } catch (...) {
        set_python_error(std::current_exception());
        value = py::error_already_set().value();
    }
    py::object traceback = value.attr("__traceback__");
    return {py::type::of(value), value, traceback};
}

}  // namespace tarnel::bridge
