// `async with manager as value: <body>` for C++ coroutines, exits included on every way out.
#pragma once

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/python_idioms.hpp"
#include "pybridge/errors.hpp"
#include "pybridge/task.hpp"

namespace tarnel::bridge {

namespace py = pybind11;

// The bound __aenter__ and __aexit__ of an asynchronous context manager; a
// manager without them raises TypeError as `async with` does.
py::object async_enter_method(const py::handle& manager);
py::object async_exit_method(const py::handle& manager);

// Runs `body(value)` (a callable returning a Task) inside `async with manager as
// value` and returns its result. __aexit__ is awaited on every way out: with
// (None, None, None) after a normal end, otherwise with the failure's type, value
// and traceback (cancellation and GeneratorExit included); the failure is rethrown
// unchanged unless __aexit__ returns a true value, in which case the result is None.
//
// Name the body before the co_await (g++ 12 and temporaries):
//     auto body = [&](py::object session) -> Task { ... co_return result; };
//     py::object result = co_await async_with(manager, body);
template <class Body>
Task async_with(py::object manager, Body body) {
    py::object enter = async_enter_method(manager);
    py::object exit = async_exit_method(manager);
    py::object entering = enter();
    py::object value = co_await entering;
    entering = py::object();

    // C++ forbids co_await in a handler: keep the failure, leave the handler, then
    // await the exit.
    std::exception_ptr failure;
    py::object result;
    try {
        Task inner = body(std::move(value));
        result = co_await std::move(inner);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        py::object exiting = exit(py::none(), py::none(), py::none());
        co_await exiting;
        co_return result;
    }
    ExceptionParts parts = exception_parts(failure);
    py::object exiting = exit(parts.type, parts.value, parts.traceback);
    parts = ExceptionParts();
    py::object suppress = co_await exiting;
    if (!truthy(suppress)) std::rethrow_exception(failure);
    co_return py::none();
}

}  // namespace tarnel::bridge
