// Function objects with real metadata whose bodies are C++: coroutine functions and plain ones.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pybridge/task.hpp"

namespace tarnel::bridge {

namespace py = pybind11;

// One parameter of a function (all are positional-or-keyword): {"name"},
// {"name", default_value}, {"name", py::object(), annotation}.
struct Parameter {
    Parameter(std::string name, py::object default_value = py::object(),
              py::object annotation = py::object())
        : name(std::move(name)),
          default_value(std::move(default_value)),
          annotation(std::move(annotation)) {}

    std::string name;
    py::object default_value;  // null: required
    py::object annotation;     // null: not annotated
};

// The arguments of one call, bound to the parameters in their order (defaults
// filled in), as Python binds them for `def f(a, b=1)`.
class Arguments {
public:
    explicit Arguments(std::vector<py::object> values) : values_(std::move(values)) {}
    const py::object& operator[](std::size_t index) const { return values_.at(index); }
    std::size_t size() const noexcept { return values_.size(); }

private:
    std::vector<py::object> values_;
};

using CoroutineBody = std::function<Task(Arguments)>;
using PlainBody = std::function<py::object(Arguments)>;

// A coroutine function `qualname` of `module`: calling it binds the arguments and
// returns a coroutine object running `body`. Python sees a function: __name__ (the
// last part of `qualname`), __qualname__, __module__, __doc__ (exactly `doc`),
// __signature__ (an inspect.Signature of `parameters`), __globals__,
// __annotations__, __defaults__, a __code__ flagged CO_COROUTINE, the asyncio and
// inspect coroutine markers, and __get__, so asyncio.iscoroutinefunction,
// inspect.iscoroutinefunction and inspect.signature (FastAPI) all treat it as an
// `async def` function, also as a method.
//
// `body` lives as long as the function object, and every coroutine object keeps
// its function alive, so a capturing lambda (such as a nested function's closure)
// may serve as the body. The garbage collector cannot see inside `body`.
py::object coroutine_function(const py::module_& module, const std::string& qualname,
                              const std::string& doc, std::vector<Parameter> parameters,
                              CoroutineBody body);

// The same for a plain (synchronous) function, without the coroutine markers.
py::object plain_function(const py::module_& module, const std::string& qualname,
                          const std::string& doc, std::vector<Parameter> parameters,
                          PlainBody body);

// Sets module.<name> to coroutine_function(module, name, ...).
void def_coroutine(py::module_& module, const char* name, const char* doc,
                   std::vector<Parameter> parameters, CoroutineBody body);

}  // namespace tarnel::bridge
