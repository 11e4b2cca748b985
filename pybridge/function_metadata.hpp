// What makes a bridge function look like an `async def` (or `def`) function to Python's tools.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "pybridge/function_object.hpp"

namespace tarnel::bridge {

namespace py = pybind11;

// Fills the function's __dict__: __name__, __qualname__, __module__, __doc__,
// __globals__, __annotations__, __defaults__, __kwdefaults__, __signature__, and for
// a coroutine function __code__ (CO_COROUTINE, for inspect on 3.11) and the markers
// of asyncio (_is_coroutine) and inspect (markcoroutinefunction, 3.12+).
void describe_function(const py::object& function, const py::module_& module,
                       const std::string& qualname, const std::string& doc,
                       const std::vector<Parameter>& parameters, bool is_coroutine);

}  // namespace tarnel::bridge
