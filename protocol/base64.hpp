// Standard base64 (RFC 4648 alphabet, "=" padding) of tokens and chunks, both ways.
#pragma once

#include <cstddef>
#include <string_view>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Characters of the encoding of `size` bytes.
constexpr std::size_t base64_size(std::size_t size) { return 4 * ((size + 2) / 3); }

// Writes the encoding of `data` (base64_size(data.size()) characters, no line breaks) to
// `out`: the same text as base64.b64encode, without its intermediate objects.
void base64_encode(std::string_view data, char* out) noexcept;

// base64.b64decode(text) with the library's defaults. Canonical standard base64 (a str of
// the alphabet only, length a multiple of four, "=" only as its last one or two characters)
// is decoded here; anything else goes to base64.b64decode, whose rules (characters outside
// the alphabet skipped, its padding errors, bytes input) then apply unchanged.
py::bytes base64_decode(const py::object& text);

}  // namespace tarnel
