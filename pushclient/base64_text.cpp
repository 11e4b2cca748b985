// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) written into a caller's buffer.
#include "pushclient/base64_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace tarnel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup per half of a 3-byte group
// instead of one per character roughly doubles the speed on large chunks.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t value = 0; value < pairs.size(); ++value)
        pairs[value] = {kAlphabet[value >> 6], kAlphabet[value & 63]};
    return pairs;
}

constexpr auto kPairs = make_pairs();

}  // namespace

void base64_encode(std::string_view data, char* out) noexcept {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    const std::size_t whole = size - size % 3;
    for (std::size_t i = 0; i < whole; i += 3) {
        std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, kPairs[group >> 12].data(), 2);
        std::memcpy(out + 2, kPairs[group & 0xfff].data(), 2);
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
