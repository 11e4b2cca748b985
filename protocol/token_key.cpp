// The shared AES key of the remote-build tokens, and its override from the environment.
#include "protocol/token_key.hpp"

#include "common/python_idioms.hpp"

namespace tarnel {

py::bytes builtin_token_key() { return py::bytes("Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u"); }

py::bytes token_key() {
    py::object value = py::module_::import("os").attr("environ").attr("get")("TARNEL_BUILD_KEY");
    if (value.is_none()) return builtin_token_key();
    const char* message = "TARNEL_BUILD_KEY must be 64 hexadecimal digits (a 32-byte key)";
    py::str text(value);
    py::object key;
    try {
        key = py::module_::import("builtins").attr("bytes").attr("fromhex")(text);
    } catch (py::error_already_set&) {
        raise(PyExc_ValueError, message);
    }
    // fromhex skips blanks, so the length of the text is checked as well.
    if (py::len(text) != 64 || py::len(key) != 32) raise(PyExc_ValueError, message);
    return py::bytes(key);
}

}  // namespace tarnel
