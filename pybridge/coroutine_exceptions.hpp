// The exceptions of the coroutine protocol, treated as CPython's own coroutines treat them:
// throw()'s arguments, the StopIteration that carries a result, and one that escapes a body.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::bridge {

// throw(exc) or the older throw(type[, value[, traceback]]), normalised to one
// exception instance as CPython does: a new reference, or null with the error set.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs);

// The value of the StopIteration that is the current error (None without one), as a new
// reference; the error is cleared.
PyObject* take_stop_iteration_value();

// A StopIteration escaping a coroutine would end whoever awaits it as if it had
// returned: like CPython (PEP 479) it becomes RuntimeError, caused by it. Leaves any
// other current error as it is.
void convert_escaping_stop_iteration();

// A body's result reported through a function that returns only the next value:
// None ends the iteration plainly, anything else travels in StopIteration (an
// instance is built, so a tuple arrives as one value). Takes `out`, the outcome of a
// step (PYGEN_NEXT: the value to yield, returned as it is).
PyObject* result_as_stop_iteration(PySendResult status, PyObject* out);

}  // namespace tarnel::bridge
