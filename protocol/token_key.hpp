// The shared AES key of the remote-build tokens, and its override from the environment.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The built-in 32-byte key, the default `key` of _encrypt and _decrypt. Every copy of the
// software has it, so a server using it serves only loopback clients (protected mode).
inline constexpr const char kBuiltinTokenKey[] = "Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u";
static_assert(sizeof kBuiltinTokenKey - 1 == 32, "the tokens' AES key has 32 bytes");

// kBuiltinTokenKey as bytes.
py::bytes builtin_token_key();

// The key requests are sealed and read with: the 32 bytes that TARNEL_BUILD_KEY
// spells as 64 hexadecimal digits when it is set, otherwise the built-in key. A
// malformed value raises ValueError naming the variable (never a silent fallback,
// which would only show up as every request being refused).
py::bytes token_key();

}  // namespace tarnel
