// Decoding the base64 text of tokens and chunks: natively when it is canonical, else by base64.b64decode.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// base64.b64decode(text) with the library's defaults. Canonical standard base64 (a str of
// the alphabet only, length a multiple of four, "=" only as its last one or two characters)
// is decoded here; anything else goes to base64.b64decode, whose rules (characters outside
// the alphabet skipped, its padding errors, bytes input) then apply unchanged.
py::bytes b64decode(const py::object& text);

}  // namespace tarnel
