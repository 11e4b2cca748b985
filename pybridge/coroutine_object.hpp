// The Python coroutine object that drives a C++ Task from send/throw/close.
#pragma once

#include <pybind11/pybind11.h>

#include "pybridge/task.hpp"

namespace tarnel::bridge {

namespace py = pybind11;

// Wraps `task` in a new coroutine object named `name`/`qualname`. It behaves like a
// coroutine object of Python: `await`, asyncio.ensure_future/gather/run accept it,
// it is a collections.abc.Coroutine, and dropping it without awaiting it warns
// ("coroutine '<qualname>' was never awaited"). `function`, when given, is kept
// alive as long as the coroutine object (it owns the body the frame runs in).
py::object make_coroutine(Task task, py::str name, py::str qualname,
                          py::handle function = py::handle());

// True for coroutine objects made by make_coroutine (in this module).
bool is_bridge_coroutine(PyObject* obj) noexcept;

}  // namespace tarnel::bridge
