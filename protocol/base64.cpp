// Standard base64 (RFC 4648 alphabet, "=" padding) of tokens and chunks, both ways. A chunk
// request carries its megabyte twice in base64 (the chunk inside the token): both directions
// work in one pass over the text, without intermediate Python objects.
#include "protocol/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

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

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr auto kTable = make_table();

// The decoded bytes of canonical text, or nothing when the text is not canonical.
std::optional<py::bytes> decode_canonical(const py::handle& text) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return std::nullopt;
    const auto* in = static_cast<const unsigned char*>(PyUnicode_DATA(text.ptr()));
    const std::size_t size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    if (size % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (size > 0 && in[size - 1] == '=') padding = (size > 1 && in[size - 2] == '=') ? 2 : 1;
    const std::size_t out_size = size / 4 * 3 - padding;

    py::bytes out = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(out_size)));
    if (!out) throw py::error_already_set();
    auto* dst = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));

    // Whole groups; the last group is handled apart when it carries padding.
    const std::size_t whole = padding ? size - 4 : size;
    for (std::size_t i = 0; i < whole; i += 4) {
        std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if ((a | b | c | d) & 0xc0) return std::nullopt;  // kInvalid has these bits set
        std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        dst[0] = static_cast<unsigned char>(group >> 16);
        dst[1] = static_cast<unsigned char>(group >> 8);
        dst[2] = static_cast<unsigned char>(group);
        dst += 3;
    }
    if (padding) {
        const unsigned char* last = in + whole;
        std::uint32_t a = kTable[last[0]], b = kTable[last[1]];
        std::uint32_t c = padding == 1 ? kTable[last[2]] : 0;
        if ((a | b | c) & 0xc0) return std::nullopt;
        // Bits below the last whole byte are ignored, as binascii does outside strict mode.
        std::uint32_t group = (a << 18) | (b << 12) | (c << 6);
        dst[0] = static_cast<unsigned char>(group >> 16);
        if (padding == 1) dst[1] = static_cast<unsigned char>(group >> 8);
    }
    return out;
}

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

py::bytes base64_decode(const py::object& text) {
    if (auto decoded = decode_canonical(text)) return std::move(*decoded);
    return py::module_::import("base64").attr("b64decode")(text);
}

}  // namespace tarnel
