// What the console shows of a refused request: a bounded, decoded and escaped body.
#include "pushclient/refusal.hpp"

#include <cstdio>
#include <string>

namespace tarnel {

namespace {

constexpr const char* kRedirectNotFollowed = "未跟随重定向：HTTP ";

// Python's own escape of one character, as repr() writes it.
void append_escape(std::u32string& out, Py_UCS4 ch) {
    switch (ch) {
        case '\n': out += U"\\n"; return;
        case '\r': out += U"\\r"; return;
        case '\t': out += U"\\t"; return;
        default: break;
    }
    char digits[12];
    if (ch < 0x100)
        std::snprintf(digits, sizeof digits, "\\x%02x", static_cast<unsigned>(ch));
    else if (ch < 0x10000)
        std::snprintf(digits, sizeof digits, "\\u%04x", static_cast<unsigned>(ch));
    else
        std::snprintf(digits, sizeof digits, "\\U%08x", static_cast<unsigned>(ch));
    for (const char* c = digits; *c; ++c) out += static_cast<char32_t>(*c);
}

// At most `limit` + 1 bytes of the body: one byte past the limit tells that there is more,
// and nothing beyond it is read (the connection is closed instead of drained).
bridge::Task read_bounded(py::object content, std::size_t limit) {
    py::list pieces;
    std::size_t received = 0;
    while (received <= limit) {
        py::object reading = content.attr("read")(limit + 1 - received);
        py::object piece = co_await std::move(reading);
        const std::size_t size = py::len(piece);
        if (size == 0) break;
        received += size;
        pieces.append(std::move(piece));
    }
    co_return py::bytes("").attr("join")(pieces);
}

// The line that says how much of the body was left out.
py::str cut_line(const py::object& response, std::size_t shown) {
    py::object length = response.attr("content_length");
    // Content-Length counts the encoded bytes: only without a content coding is it the body's size.
    bool plain = response.attr("headers").attr("get")("Content-Encoding").is_none();
    if (!length.is_none() && plain) {
        std::size_t total = length.cast<std::size_t>();
        return py::str("响应正文共 {} 字节，只显示前 {} 字节，截去 {} 字节")
            .format(total, shown, total > shown ? total - shown : 0);
    }
    return py::str("响应正文超过 {} 字节，只显示前 {} 字节，其余未读取").format(shown, shown);
}

}  // namespace

py::str escape_unprintable(const py::str& text) {
    PyObject* raw = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    const int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    std::u32string out;
    out.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISPRINTABLE(ch))
            out += static_cast<char32_t>(ch);
        else
            append_escape(out, ch);
    }
    return py::reinterpret_steal<py::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

bridge::Task print_refusal(py::object response) {
    py::object status = response.attr("status");
    const long code = status.cast<long>();
    if (code >= 300 && code < 400) {
        // The request went to the address the client was given and stops there: following a
        // redirect would post the token again to wherever the server points.
        py::str location = py::str(response.attr("headers").attr("get")("Location", ""));
        py::print(py::str(kRedirectNotFollowed) + py::str(status) + py::str(" ") + escape_unprintable(location));
    }
    py::object content = response.attr("content");
    py::bytes body = co_await read_bounded(std::move(content), kRefusalBodyLimit);
    const bool cut = py::len(body) > kRefusalBodyLimit;
    if (cut) body = py::bytes(body[py::slice(0, static_cast<Py_ssize_t>(kRefusalBodyLimit), 1)]);
    py::str text = body.attr("decode")("utf-8", "replace");
    py::print(escape_unprintable(text));
    if (cut) py::print(cut_line(response, kRefusalBodyLimit));
    co_return py::none();
}

}  // namespace tarnel
