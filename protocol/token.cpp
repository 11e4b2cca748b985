// Sealing and opening the encrypted tokens that carry every remote-build request (AES-256-GCM
// through pycryptodome).
#include "protocol/token.hpp"

#include <cstring>
#include <string>

#include "common/python_idioms.hpp"
#include "protocol/base64.hpp"
#include "protocol/wire.hpp"

namespace tarnel {

namespace {

using wire::kNonceSize;
using wire::kTagSize;

py::object aes_module() { return py::module_::import("Crypto.Cipher.AES"); }

py::object new_cipher(const py::object& key) {
    py::object aes = aes_module();
    return aes.attr("new")(key, aes.attr("MODE_GCM"));
}

void copy_exactly(const py::bytes& field, std::size_t size, char* out, const char* what) {
    std::string_view bytes = field;
    if (bytes.size() != size)
        raise(PyExc_RuntimeError, (std::string("unexpected AES-GCM ") + what + " size").c_str());
    std::memcpy(out, bytes.data(), size);
}

// The same wording the compiled argument checks of the client use.
[[noreturn]] void wrong_type(const char* argument, const char* expected, const py::handle& got) {
    raise(PyExc_TypeError, (std::string("Argument '") + argument + "' has incorrect type (expected " +
                            expected + ", got " + Py_TYPE(got.ptr())->tp_name + ")")
                               .c_str());
}

}  // namespace

py::str seal_token(const py::object& data, const py::object& key) {
    py::object cipher = new_cipher(key);
    py::object plaintext = py::module_::import("json").attr("dumps")(data).attr("encode")();
    py::tuple sealed = cipher.attr("encrypt_and_digest")(plaintext);
    py::object nonce = cipher.attr("nonce");
    py::object layout = nonce + py::object(sealed[1]) + py::object(sealed[0]);
    return py::module_::import("base64").attr("b64encode")(layout).attr("decode")();
}

py::bytes seal_request_body(std::string_view plaintext, const py::object& key) {
    py::object cipher = new_cipher(key);
    // nonce | tag | ciphertext, the ciphertext encrypted in place.
    std::string layout(kNonceSize + kTagSize + plaintext.size(), '\0');
    py::memoryview input = py::memoryview::from_memory(plaintext.data(), static_cast<py::ssize_t>(plaintext.size()));
    py::memoryview output = py::memoryview::from_memory(layout.data() + kNonceSize + kTagSize,
                                                        static_cast<py::ssize_t>(plaintext.size()), false);
    py::tuple sealed = cipher.attr("encrypt_and_digest")(input, py::arg("output") = output);
    // The views point into memory this function owns: end them before it goes.
    input.attr("release")();
    output.attr("release")();
    copy_exactly(cipher.attr("nonce"), kNonceSize, layout.data(), "nonce");
    copy_exactly(sealed[1], kTagSize, layout.data() + kNonceSize, "tag");

    constexpr std::string_view head = "{\"data\": \"";
    constexpr std::string_view tail = "\"}";
    const std::size_t size = head.size() + base64_size(layout.size()) + tail.size();
    auto body = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size)));
    if (!body) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(body.ptr());
    std::memcpy(out, head.data(), head.size());
    base64_encode(layout, out + head.size());
    std::memcpy(out + size - tail.size(), tail.data(), tail.size());
    return body;
}

py::object open_token(const py::object& token, const py::object& key) {
    // Exactly str: None (a body without "data") and str subclasses are refused.
    if (!PyUnicode_CheckExact(token.ptr())) wrong_type("token", "str", token);

    constexpr auto nonce_size = static_cast<py::ssize_t>(kNonceSize);
    constexpr auto tag_end = static_cast<py::ssize_t>(kNonceSize + kTagSize);
    py::bytes raw = base64_decode(token);
    py::object nonce = raw[py::slice(0, nonce_size, 1)];
    py::object tag = raw[py::slice(nonce_size, tag_end, 1)];
    py::object ciphertext = raw[py::slice(tag_end, static_cast<py::ssize_t>(py::len(raw)), 1)];

    py::object aes = aes_module();
    py::object cipher = aes.attr("new")(key, aes.attr("MODE_GCM"), py::arg("nonce") = nonce);
    py::object plaintext = cipher.attr("decrypt_and_verify")(ciphertext, tag);
    py::object payload = py::module_::import("json").attr("loads")(plaintext.attr("decode")());

    if (!payload.is_none() && !PyDict_CheckExact(payload.ptr()))
        raise(PyExc_TypeError, (std::string("Expected dict, got ") + Py_TYPE(payload.ptr())->tp_name).c_str());
    return payload;
}

}  // namespace tarnel
