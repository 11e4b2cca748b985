// The module functions `_encrypt` (the client's) and `_decrypt` (the server's) over the token unit.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `_encrypt(data, key=<built-in key>)`; `data` must be exactly a dict.
void register_encrypt(py::module_& m);

// Adds `_decrypt(token, key=<built-in key>)`.
void register_decrypt(py::module_& m);

}  // namespace tarnel
