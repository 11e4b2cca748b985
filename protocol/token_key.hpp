// The shared AES key of the remote-build tokens, and its override from the environment.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The built-in 32-byte key, the default `key` of _encrypt and _decrypt.
py::bytes builtin_token_key();

// The key requests are sealed and read with: the 32 bytes that TARNEL_BUILD_KEY
// spells as 64 hexadecimal digits when it is set, otherwise the built-in key. A
// malformed value raises ValueError naming the variable (never a silent fallback,
// which would only show up as every request being refused).
py::bytes token_key();

}  // namespace tarnel
