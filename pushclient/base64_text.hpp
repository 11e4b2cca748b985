// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) written into a caller's buffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnel {

// Characters of the encoding of `size` bytes.
constexpr std::size_t base64_size(std::size_t size) { return 4 * ((size + 2) / 3); }

// Writes the encoding of `data` (base64_size(data.size()) characters) to `out`:
// the same text as base64.b64encode, without its intermediate objects.
void base64_encode(std::string_view data, char* out) noexcept;

}  // namespace tarnel
