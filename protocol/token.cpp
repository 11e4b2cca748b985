// Sealing and opening the encrypted tokens that carry every remote-build request (AES-256-GCM
// through OpenSSL by way of the cryptography package; pycryptodome for unusual keys and tokens).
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

// The OpenSSL AES-GCM of `key` (cryptography's AESGCM), or a null object when the key is not
// plain bytes of an AES key length. pycryptodome builds the GHASH tables of every new GCM
// cipher in Python, about half a millisecond per token: more than all the rest of a small
// file's request. The cipher and the layout are the same (a 16-byte nonce is hashed into the
// counter block as GCM prescribes), so either side may use either library. Keys of other
// types or lengths keep pycryptodome, with its errors.
py::object fast_aead(const py::object& key) {
    if (!PyBytes_CheckExact(key.ptr())) return py::object();
    const auto size = PyBytes_GET_SIZE(key.ptr());
    if (size != 16 && size != 24 && size != 32) return py::object();
    return py::module_::import("cryptography.hazmat.primitives.ciphers.aead").attr("AESGCM")(key);
}

py::bytes fresh_nonce() {
    return py::module_::import("os").attr("urandom")(static_cast<py::ssize_t>(kNonceSize));
}

// nonce | tag | ciphertext of `plaintext` into `out` (kNonceSize + kTagSize + plaintext size bytes).
void seal_into(const py::object& aead, std::string_view plaintext, char* out) {
    py::bytes nonce = fresh_nonce();
    py::memoryview input = py::memoryview::from_memory(plaintext.data(), static_cast<py::ssize_t>(plaintext.size()));
    // ciphertext | tag, as OpenSSL and the AEAD interface put them.
    py::bytes sealed = aead.attr("encrypt")(nonce, input, py::none());
    input.attr("release")();
    std::string_view bytes = sealed;
    if (bytes.size() != plaintext.size() + kTagSize) raise(PyExc_RuntimeError, "unexpected AES-GCM output size");
    std::memcpy(out, std::string_view(nonce).data(), kNonceSize);
    std::memcpy(out + kNonceSize, bytes.data() + plaintext.size(), kTagSize);
    std::memcpy(out + kNonceSize + kTagSize, bytes.data(), plaintext.size());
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

// The request body {"data": "<base64 of layout>"}.
py::bytes request_body_of(std::string_view layout) {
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

// The plaintext sealed in nonce | tag | ciphertext; ValueError when it does not verify.
py::object open_layout(const py::bytes& raw, const py::object& key) {
    std::string_view layout = raw;
    if (layout.size() >= kNonceSize + kTagSize) {
        if (py::object aead = fast_aead(key)) {
            // The AEAD interface takes ciphertext | tag.
            const std::size_t text_size = layout.size() - kNonceSize - kTagSize;
            std::string sealed(text_size + kTagSize, '\0');
            std::memcpy(sealed.data(), layout.data() + kNonceSize + kTagSize, text_size);
            std::memcpy(sealed.data() + text_size, layout.data() + kNonceSize, kTagSize);
            py::bytes nonce(layout.data(), kNonceSize);
            py::memoryview input = py::memoryview::from_memory(sealed.data(), static_cast<py::ssize_t>(sealed.size()));
            py::object invalid_tag = py::module_::import("cryptography.exceptions").attr("InvalidTag");
            py::object plaintext;
            bool forged = false;
            try {
                plaintext = aead.attr("decrypt")(nonce, input, py::none());
            } catch (py::error_already_set& error) {
                if (!error.matches(invalid_tag)) throw;
                forged = true;
            }
            input.attr("release")();
            // pycryptodome's error, which the callers and their users know.
            if (forged) raise(PyExc_ValueError, "MAC check failed");
            return plaintext;
        }
    }
    constexpr auto nonce_size = static_cast<py::ssize_t>(kNonceSize);
    constexpr auto tag_end = static_cast<py::ssize_t>(kNonceSize + kTagSize);
    py::object nonce = raw[py::slice(0, nonce_size, 1)];
    py::object tag = raw[py::slice(nonce_size, tag_end, 1)];
    py::object ciphertext = raw[py::slice(tag_end, static_cast<py::ssize_t>(py::len(raw)), 1)];

    py::object aes = aes_module();
    py::object cipher = aes.attr("new")(key, aes.attr("MODE_GCM"), py::arg("nonce") = nonce);
    return cipher.attr("decrypt_and_verify")(ciphertext, tag);
}

}  // namespace

py::str seal_token(const py::object& data, const py::object& key) {
    if (py::object aead = fast_aead(key)) {
        py::bytes plaintext = py::module_::import("json").attr("dumps")(data).attr("encode")();
        std::string_view text = plaintext;
        std::string layout(kNonceSize + kTagSize + text.size(), '\0');
        seal_into(aead, text, layout.data());
        return py::module_::import("base64").attr("b64encode")(py::bytes(layout)).attr("decode")();
    }
    py::object cipher = new_cipher(key);
    py::object plaintext = py::module_::import("json").attr("dumps")(data).attr("encode")();
    py::tuple sealed = cipher.attr("encrypt_and_digest")(plaintext);
    py::object nonce = cipher.attr("nonce");
    py::object layout = nonce + py::object(sealed[1]) + py::object(sealed[0]);
    return py::module_::import("base64").attr("b64encode")(layout).attr("decode")();
}

py::bytes seal_request_body(std::string_view plaintext, const py::object& key) {
    // nonce | tag | ciphertext
    std::string layout(kNonceSize + kTagSize + plaintext.size(), '\0');
    if (py::object aead = fast_aead(key)) {
        seal_into(aead, plaintext, layout.data());
        return request_body_of(layout);
    }
    py::object cipher = new_cipher(key);
    // The ciphertext encrypted in place.
    py::memoryview input = py::memoryview::from_memory(plaintext.data(), static_cast<py::ssize_t>(plaintext.size()));
    py::memoryview output = py::memoryview::from_memory(layout.data() + kNonceSize + kTagSize,
                                                        static_cast<py::ssize_t>(plaintext.size()), false);
    py::tuple sealed = cipher.attr("encrypt_and_digest")(input, py::arg("output") = output);
    // The views point into memory this function owns: end them before it goes.
    input.attr("release")();
    output.attr("release")();
    copy_exactly(cipher.attr("nonce"), kNonceSize, layout.data(), "nonce");
    copy_exactly(sealed[1], kTagSize, layout.data() + kNonceSize, "tag");
    return request_body_of(layout);
}

py::object open_token(const py::object& token, const py::object& key) {
    // Exactly str: None (a body without "data") and str subclasses are refused.
    if (!PyUnicode_CheckExact(token.ptr())) wrong_type("token", "str", token);

    py::bytes raw = base64_decode(token);
    py::object plaintext = open_layout(raw, key);
    py::object payload = py::module_::import("json").attr("loads")(plaintext.attr("decode")());

    if (!payload.is_none() && !PyDict_CheckExact(payload.ptr()))
        raise(PyExc_TypeError, (std::string("Expected dict, got ") + Py_TYPE(payload.ptr())->tp_name).c_str());
    return payload;
}

}  // namespace tarnel
