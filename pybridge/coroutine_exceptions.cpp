// The exceptions of the coroutine protocol: throw() arguments, StopIteration in and out.
#include "pybridge/coroutine_exceptions.hpp"

#include "pybridge/errors.hpp"

namespace tarnel::bridge {

PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    // Fewer than one or more than three arguments are refused before any of them is looked at.
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    // For a class, an instance of it is used as it is, None calls the class with no arguments, a
    // tuple is unpacked as its arguments, and any other value becomes the single argument.
    if (PyExceptionClass_Check(type)) {
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exc = Py_NewRef(value);
        } else if (value == Py_None) {
            exc = PyObject_CallNoArgs(type);
        } else if (PyTuple_Check(value)) {
            exc = PyObject_Call(type, value, nullptr);
        } else {
            exc = PyObject_CallOneArg(type, value);
        }
        // A class whose call returns something other than an exception instance is refused;
        // Py_CLEAR leaves the result null.
        if (exc && !PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException",
                         type);
            Py_CLEAR(exc);
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(type);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    // The traceback given as the third argument replaces the instance's own.
    if (exc && traceback != Py_None) PyException_SetTraceback(exc, traceback);
    return exc;
}

PyObject* take_stop_iteration_value() {
    PyObject *type, *value, *traceback;
    // Normalising turns a bare type or raw value into a StopIteration instance whose value
    // attribute can be read; the attribute lookup may itself fail and return null with that error
    // set.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* result = value ? PyObject_GetAttrString(value, "value") : Py_NewRef(Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return result;
}

void convert_escaping_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // The traceback is put back on the instance, so the cause still shows where the StopIteration
    // was raised.
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
    // If the RuntimeError cannot be built, the error from that failure stays current and the
    // StopIteration is dropped.
    if (!error) {
        Py_DECREF(value);
        return;
    }
    // Both setters steal their reference: the cause gets a new one, and the context takes the one
    // held from PyErr_Fetch.
    PyException_SetCause(error, Py_NewRef(value));
    PyException_SetContext(error, value);
    restore_exception(error);
    Py_DECREF(error);
}

PyObject* result_as_stop_iteration(PySendResult status, PyObject* out) {
    if (status != PYGEN_RETURN) return out;
    // Returns null without any error set, which iternext callers read as a plain end;
    // coroutine_send handles None itself.
    if (out == Py_None) {
        Py_DECREF(out);
        return nullptr;
    }
    // Building the instance first keeps a tuple intact. For example, a result of (1, 2) becomes
    // StopIteration((1, 2)), whose value is (1, 2), rather than two constructor arguments. If
    // construction fails, that error is left set.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
    Py_DECREF(out);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

}  // namespace tarnel::bridge
