// Which interpreter builds a stable-ABI wheel when several are named.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/abi3.hpp"

namespace tarnel::conductor {

namespace py = pybind11;

// The one interpreter of `pythons` that builds the abi3 wheel: the lowest version that is at
// least the minimum (an older one cannot compile for it, and the lowest proves the floor),
// never a free-threaded one, the first named among equals. With none, `reason` says why
// for each and nullopt comes back. An interpreter that cannot be asked raises as it does.
std::optional<py::object> choose_abi3_interpreter(const std::vector<py::object>& pythons,
                                                  const abi3::Choice& choice, std::string& reason);

}  // namespace tarnel::conductor
