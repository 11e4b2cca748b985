// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) written into a caller's buffer.
#include "pushclient/base64_text.hpp"

#include <cstdint>

namespace tarnel {

void base64_encode(std::string_view data, char* out) noexcept {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t size = data.size();
    std::size_t whole = size - size % 3;
    for (std::size_t i = 0; i < whole; i += 3) {
        std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[0] = kAlphabet[(group >> 18) & 63];
        out[1] = kAlphabet[(group >> 12) & 63];
        out[2] = kAlphabet[(group >> 6) & 63];
        out[3] = kAlphabet[group & 63];
        out += 4;
    }
    if (std::size_t rest = size - whole) {
        std::uint32_t group = std::uint32_t{in[whole]} << 16;
        if (rest == 2) group |= std::uint32_t{in[whole + 1]} << 8;
        out[0] = kAlphabet[(group >> 18) & 63];
        out[1] = kAlphabet[(group >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out[3] = '=';
    }
}

}  // namespace tarnel
