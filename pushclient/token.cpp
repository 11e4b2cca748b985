// Forming the encrypted tokens that carry every remote-build request (AES-256-GCM through pycryptodome).
#include "pushclient/token.hpp"

#include <cstring>
#include <string>

#include "pushclient/base64_text.hpp"
#include "pushclient/token_key.hpp"

namespace tarnel {

namespace {

// The layout reserves exactly 16 bytes for the nonce and 16 for the tag, so every sealed token
// starts with a 32-byte prefix; copy_exactly refuses a cipher whose fields differ.
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 16;

// A new GCM cipher for each token: with no nonce given, pycryptodome picks a fresh random one, and
// a GCM cipher object encrypts only once.
py::object new_cipher(const py::object& key) {
    py::object aes = py::module_::import("Crypto.Cipher.AES");
    return aes.attr("new")(key, aes.attr("MODE_GCM"));
}

// Throws instead of copying a short or long field, so the fixed prefix never keeps leftover zero
// bytes or overruns into the ciphertext.
void copy_exactly(const py::bytes& field, std::size_t size, char* out, const char* what) {
    std::string_view bytes = field;
    if (bytes.size() != size) throw std::runtime_error(std::string("unexpected AES-GCM ") + what + " size");
    std::memcpy(out, bytes.data(), size);
}

}  // namespace

// Serialises `data` to JSON, seals it, and returns base64 text of nonce, then tag (sealed[1]),
// then ciphertext (sealed[0]), the same layout that sealed_request_body puts into its "data"
// field.
py::str encrypt_token(const py::object& data, const py::object& key) {
    py::object cipher = new_cipher(key);
    py::object plaintext = py::module_::import("json").attr("dumps")(data).attr("encode")();
    py::tuple sealed = cipher.attr("encrypt_and_digest")(plaintext);
    py::object nonce = cipher.attr("nonce");
    py::object layout = nonce + py::object(sealed[1]) + py::object(sealed[0]);
    return py::module_::import("base64").attr("b64encode")(layout).attr("decode")();
}

// Builds the whole JSON request body as bytes in one buffer. The ciphertext is written straight
// into the layout, so the plaintext is never copied into a Python object first.
py::bytes sealed_request_body(std::string_view plaintext, const py::object& key) {
    py::object cipher = new_cipher(key);
    // nonce | tag | ciphertext, the ciphertext encrypted in place.
    std::string layout(kNonceSize + kTagSize + plaintext.size(), '\0');
    py::memoryview input = py::memoryview::from_memory(plaintext.data(), static_cast<py::ssize_t>(plaintext.size()));
    // The false argument makes this view writable, so the cipher can write its output here.
    py::memoryview output = py::memoryview::from_memory(layout.data() + kNonceSize + kTagSize,
                                                        static_cast<py::ssize_t>(plaintext.size()), false);
    py::tuple sealed = cipher.attr("encrypt_and_digest")(input, py::arg("output") = output);
    // The views point into memory this function owns: end them before it goes.
    input.attr("release")();
    output.attr("release")();
    // The nonce and tag are filled in only after encryption, because the tag exists only once
    // encrypt_and_digest has run.
    copy_exactly(cipher.attr("nonce"), kNonceSize, layout.data(), "nonce");
    copy_exactly(sealed[1], kTagSize, layout.data() + kNonceSize, "tag");

    constexpr std::string_view head = "{\"data\": \"";
    constexpr std::string_view tail = "\"}";
    // The size is known in advance, so the bytes object is allocated once. For example, a 10-byte
    // plaintext gives a 42-byte layout, and the body is the head, the base64 of those 42 bytes,
    // then the tail.
    const std::size_t size = head.size() + base64_size(layout.size()) + tail.size();
    // The buffer is allocated uninitialised; the head copy, the base64 and the tail copy below
    // fill it in place.
    auto body = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size)));
    if (!body) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(body.ptr());
    std::memcpy(out, head.data(), head.size());
    base64_encode(layout, out + head.size());
    std::memcpy(out + size - tail.size(), tail.data(), tail.size());
    return body;
}

void register_encrypt(py::module_& m) {
    m.def(
        "_encrypt",
        [](const py::object& data, const py::object& key) {
            // Only an exact dict is accepted; a dict subclass raises the same TypeError.
            if (!PyDict_CheckExact(data.ptr())) {
                PyErr_Format(PyExc_TypeError, "Argument 'data' has incorrect type (expected dict, got %.200s)",
                             Py_TYPE(data.ptr())->tp_name);
                throw py::error_already_set();
            }
            return encrypt_token(data, key);
        },
        py::arg("data"), py::arg("key") = builtin_token_key(),
        "_encrypt(dict data: dict, key=b'Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u') -> str");
}

}  // namespace tarnel
