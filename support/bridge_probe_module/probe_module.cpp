// _bridge_probe: coroutine functions that exercise the bridge on its own in tests; never installed.
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "common/module_globals.hpp"
#include "pybridge/bridge.hpp"

namespace py = pybind11;
namespace bridge = tarnel::bridge;

namespace {

py::object asyncio_attr(const char* name) { return py::module_::import("asyncio").attr(name); }

bridge::Task echo(py::object value) { co_return value; }

// Hands the awaitable over, so only the pending await refers to it.
bridge::Task await_value(py::object awaitable) {
    py::object result = co_await std::move(awaitable);
    co_return result;
}

// Temporaries inside the co_await expression itself (a call result, an argument).
bridge::Task sleep_return(py::object delay, py::object value) {
    // The call result is a temporary, so it binds to the rvalue await_transform and is released
    // once its iterator is taken; asyncio.sleep(delay, result) finishes with its second argument,
    // so slept is the string "slept".
    py::object slept = co_await asyncio_attr("sleep")(delay, py::str("slept"));
    // sleep(0) yields once to the event loop; its None result is dropped, so the body resumes only
    // after a real suspension.
    co_await asyncio_attr("sleep")(0);
    co_return py::make_tuple(slept, value);
}

bridge::Task raise_error(std::string kind, std::string message) {
    // Awaiting first makes the throw happen after a resumption rather than during the first step;
    // any kind other than the three named ones raises KeyError from the Python error indicator.
    co_await asyncio_attr("sleep")(0);
    if (kind == "value") throw py::value_error(message);
    if (kind == "stop") throw py::stop_iteration(message);
    if (kind == "native") throw std::runtime_error(message);
    PyErr_SetString(PyExc_KeyError, message.c_str());
    throw py::error_already_set();
}

// Each level calls the registered Python function "nested" rather than the C++ one, so depth 2
// runs nested(1) and then nested(0) as coroutine objects, and only the innermost sleeps before
// value comes back up.
bridge::Task nested(py::module_ module, int depth, py::object value) {
    if (depth == 0) {
        co_await asyncio_attr("sleep")(0);
        co_return value;
    }
    py::object inner = module.attr("nested")(depth - 1, value);
    // An lvalue binds to the const py::handle& overload, so inner keeps its own reference while
    // the await is pending.
    py::object result = co_await inner;
    co_return result;
}

// `async with manager as entered:` then by `action`: return, raise, or await `awaitable`.
bridge::Task with_manager(py::object manager, std::string action, py::object awaitable) {
    // The lambda is named in its own statement before the co_await, and it copies action and
    // awaitable into the closure, which lives in this frame.
    auto body = [action, awaitable](py::object entered) -> bridge::Task {
        if (action == "raise") throw py::value_error("raised in the body");
        if (action == "await") {
            py::object result = co_await awaitable;
            co_return py::make_tuple(entered, result);
        }
        co_return py::make_tuple(entered, py::str("returned"));
    };
    py::object result = co_await bridge::async_with(manager, body);
    co_return result;
}

// Catches an awaited failure, then awaits again outside the handler.
bridge::Task catch_then_await(py::object failing, py::object after) {
    std::string caught;
    try {
        // A failure of the awaited object arrives here as py::error_already_set, thrown from
        // await_resume.
        co_await failing;
    } catch (py::error_already_set& error) {
        caught = py::str(error.value()).cast<std::string>();
    }
    // This await runs after the handler has ended, since C++ forbids co_await inside a catch
    // block.
    py::object later = co_await after;
    co_return py::make_tuple(caught, later);
}

bridge::Task gather_echo(py::module_ module, int count) {
    py::list children;
    // Calling echo only builds coroutine objects; gather runs them, so count 3 yields [0, 1, 2],
    // and count 0 gives gather() with no children, which finishes with [].
    for (int i = 0; i < count; ++i) children.append(module.attr("echo")(i));
    py::object gathering = asyncio_attr("gather")(*children);
    py::object results = co_await gathering;
    co_return results;
}

// Awaits a nested Task and a Python coroutine function built inside the call.
bridge::Task call_nested_function(py::module_ module, py::object value) {
    // The Python function is built anew on each call; with value 41 its body returns 41 + 1 = 42.
    py::object add_one = bridge::coroutine_function(
        module, "call_nested_function.<locals>.add_one", "add_one(x)", {{"x"}},
        [](bridge::Arguments a) -> bridge::Task { co_return a[0] + py::int_(1); });
    py::object first = co_await add_one(value);
    // echo returns a Task that has not run yet, since initial_suspend always suspends; moving it
    // selects the Task&& overload, which wraps it through make_coroutine.
    bridge::Task task = echo(first);
    py::object second = co_await std::move(task);
    // add_one is returned as well, so the caller can inspect the function built inside the call.
    co_return py::make_tuple(add_one, second);
}

py::object make_handler(py::module_ module, py::object annotation) {
    return bridge::coroutine_function(
        module, "make_handler.<locals>.handler", "handler(request)", {{"request", py::object(), annotation}},
        [](bridge::Arguments a) -> bridge::Task {
            py::object request = a[0];
            // body() is called and awaited in one expression, so its temporary result goes through
            // the rvalue overload; size is len of what the await returns.
            py::object body = co_await request.attr("body")();
            py::dict reply;
            reply["path"] = request.attr("url").attr("path");
            reply["size"] = py::len(body);
            co_return reply;
        });
}

py::object make_plain(py::module_ module) {
    // plain_function takes a body that returns py::object directly, with no co_await and no Task.
    return bridge::plain_function(module, "make_plain.<locals>.index", "index()", {},
                                  [](bridge::Arguments) -> py::object {
                                      py::dict reply;
                                      reply["message"] = "plain";
                                      return reply;
                                  });
}

}  // namespace

PYBIND11_MODULE(_bridge_probe, m) {
    py::options options;
    // The hand-written text passed to each definition stands alone, without pybind11's generated
    // signature line.
    options.disable_function_signatures();
    // Found again by name at each call: a captured module would be a cycle the collector cannot see.
    tarnel::ModuleGlobals globals(m);

    // Each lambda converts the parsed arguments and returns a Task that starts suspended, so
    // nothing in the body runs until Python drives the coroutine object.
    bridge::def_coroutine(m, "echo", "echo(value)", {{"value"}},
                          [](bridge::Arguments a) { return echo(a[0]); });
    bridge::def_coroutine(m, "await_value", "await_value(awaitable)", {{"awaitable"}},
                          [](bridge::Arguments a) { return await_value(a[0]); });
    bridge::def_coroutine(m, "sleep_return", "sleep_return(delay, value=None)",
                          {{"delay"}, {"value", py::none()}},
                          [](bridge::Arguments a) { return sleep_return(a[0], a[1]); });
    bridge::def_coroutine(m, "raise_error", "raise_error(kind, message)", {{"kind"}, {"message"}},
                          [](bridge::Arguments a) {
                              // cast<std::string> throws pybind11's cast error when either
                              // argument is not a str, before any Task is created.
                              return raise_error(a[0].cast<std::string>(), a[1].cast<std::string>());
                          });
    bridge::def_coroutine(m, "nested", "nested(depth, value)", {{"depth"}, {"value"}},
                          [globals](bridge::Arguments a) {
                              return nested(globals.module(), a[0].cast<int>(), a[1]);
                          });
    bridge::def_coroutine(m, "with_manager", "with_manager(manager, action, awaitable=None)",
                          {{"manager"}, {"action"}, {"awaitable", py::none()}},
                          [](bridge::Arguments a) {
                              return with_manager(a[0], a[1].cast<std::string>(), a[2]);
                          });
    bridge::def_coroutine(m, "catch_then_await", "catch_then_await(failing, after)",
                          {{"failing"}, {"after"}},
                          [](bridge::Arguments a) { return catch_then_await(a[0], a[1]); });
    bridge::def_coroutine(m, "gather_echo", "gather_echo(count)", {{"count"}},
                          [globals](bridge::Arguments a) {
                              return gather_echo(globals.module(), a[0].cast<int>());
                          });
    bridge::def_coroutine(m, "call_nested_function", "call_nested_function(value)", {{"value"}},
                          [globals](bridge::Arguments a) {
                              return call_nested_function(globals.module(), a[0]);
                          });
    // make_handler is an ordinary function, defined with m.def, that returns the coroutine
    // function built for the given annotation.
    m.def(
        "make_handler",
        [globals](py::object annotation) { return make_handler(globals.module(), annotation); },
        "make_handler(annotation)");
    m.def("make_plain", [globals]() { return make_plain(globals.module()); }, "make_plain()");
}
