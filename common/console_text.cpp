// Text from elsewhere (a server's answer, a build log) made safe to print on one terminal line.
#include "common/console_text.hpp"

#include <cstdio>
#include <string>

namespace tarnel {

namespace {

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

}  // namespace tarnel
