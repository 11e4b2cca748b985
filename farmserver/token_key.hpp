// The shared AES key of the remote-build tokens, and its override from the environment.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The built-in 32-byte key, the default `key` of _encrypt and _decrypt.
py::bytes builtin_token_key();

// The key in use: TARNEL_BUILD_KEY (64 hexadecimal digits) when set, else the built-in key.
// A malformed value raises ValueError naming the variable.
py::bytes token_key();

}  // namespace tarnel
