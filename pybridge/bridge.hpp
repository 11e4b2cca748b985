// The C++ <-> asyncio bridge: C++20 coroutines that Python sees as coroutine functions.
//
// Writing a coroutine function of a module:
//
//     #include "pybridge/bridge.hpp"
//     namespace bridge = tarnel::bridge;
//
//     bridge::Task fetch(py::object session, py::object url) {    // parameters by value
//         py::object response = co_await session.attr("get")(url);
//         py::object text = co_await response.attr("text")();
//         co_return py::make_tuple(response.attr("status"), text);
//     }
//
//     bridge::def_coroutine(m, "fetch", "fetch(session, url)",
//                           {{"session"}, {"url"}},
//                           [](bridge::Arguments a) { return fetch(a[0], a[1]); });
//
// A handler that FastAPI introspects gets annotations in its parameters,
// `{"request", py::object(), Request}`, and is made with coroutine_function()
// (plain_function() for a synchronous one). A nested function (qualname
// "outer.<locals>.inner") is made the same way inside the outer body, with a
// capturing lambda as its body.
//
// - task.hpp: Task, what co_await accepts, and the rules for sound frames.
// - coroutine_object.hpp: make_coroutine, a Task as a Python coroutine object.
// - function_object.hpp: coroutine_function, plain_function, def_coroutine.
// - async_with.hpp: async_with (`async with` with exits on every way out).
// - errors.hpp: set_python_error, restore_exception, error_from_exception, exception_parts.
// - coroutine_exceptions.hpp: throw() arguments and StopIteration, as the coroutine object
//   needs them.
//
// The types are created per extension module (heap types made on first use), so
// any number of modules can link this library side by side.
#pragma once

#include "pybridge/async_with.hpp"
#include "pybridge/coroutine_object.hpp"
#include "pybridge/errors.hpp"
#include "pybridge/function_object.hpp"
#include "pybridge/task.hpp"
