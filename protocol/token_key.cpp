// The shared AES key of the remote-build tokens, and its override from the environment.
#include "protocol/token_key.hpp"

#include "common/environment.hpp"
#include "common/python_idioms.hpp"

namespace tarnel {

py::bytes builtin_token_key() { return py::bytes(kBuiltinTokenKey); }

py::bytes token_key() {
    py::object value = environment_value("TARNEL_BUILD_KEY");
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
