// `_decrypt`: base64 of nonce (16 bytes), GCM tag (16 bytes) and the ciphertext of a JSON text.
#include "farmserver/token_reader.hpp"

#include <string>

#include "farmserver/base64_decode.hpp"
#include "pushclient/token_key.hpp"

namespace tarnel {

namespace {

constexpr Py_ssize_t kNonceSize = 16;
constexpr Py_ssize_t kTagSize = 16;

// The same wording the compiled argument checks of the client use.
[[noreturn]] void wrong_type(const char* argument, const char* expected, const py::handle& got) {
    throw py::type_error(std::string("Argument '") + argument + "' has incorrect type (expected " +
                         expected + ", got " + Py_TYPE(got.ptr())->tp_name + ")");
}

}  // namespace

py::object decrypt_token(const py::object& token, const py::object& key) {
    // Exactly str: None (a body without "data") and str subclasses are refused.
    if (!PyUnicode_CheckExact(token.ptr())) wrong_type("token", "str", token);

    py::bytes raw = b64decode(token);
    py::object nonce = raw[py::slice(0, kNonceSize, 1)];
    py::object tag = raw[py::slice(kNonceSize, kNonceSize + kTagSize, 1)];
    py::object ciphertext = raw[py::slice(kNonceSize + kTagSize, py::len(raw), 1)];

    py::object aes = py::module_::import("Crypto.Cipher.AES");
    py::object cipher = aes.attr("new")(key, aes.attr("MODE_GCM"), py::arg("nonce") = nonce);
    py::object plaintext = cipher.attr("decrypt_and_verify")(ciphertext, tag);
    py::object payload = py::module_::import("json").attr("loads")(plaintext.attr("decode")());

    if (!payload.is_none() && !PyDict_CheckExact(payload.ptr()))
        throw py::type_error(std::string("Expected dict, got ") + Py_TYPE(payload.ptr())->tp_name);
    return payload;
}

void register_decrypt(py::module_& m) {
    m.def("_decrypt", &decrypt_token, py::arg("token"), py::arg("key") = builtin_token_key(),
          "_decrypt(unicode token: str, key=b'Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u') -> dict");
}

}  // namespace tarnel
