// Reading the encrypted tokens that carry the content of every remote-build request.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Decodes, verifies and parses `token` under `key`: the request's payload, a dict
// (or None for a JSON null). A token that does not verify raises the cipher's ValueError.
py::object decrypt_token(const py::object& token, const py::object& key);

// Adds `_decrypt(token, key=<built-in key>)`.
void register_decrypt(py::module_& m);

}  // namespace tarnel
