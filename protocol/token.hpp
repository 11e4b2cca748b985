// Sealing and opening the encrypted tokens that carry every remote-build request (AES-256-GCM
// through the cryptography package's OpenSSL cipher; pycryptodome for keys of other shapes).
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The token of `data`: standard base64 of nonce + tag + AES-GCM ciphertext of
// json.dumps(data).encode(), under `key`, with a fresh random nonce.
py::str seal_token(const py::object& data, const py::object& key);

// The JSON body {"data": "<token>"} of a request whose token seals `plaintext`
// (the payload's JSON text). The bytes are those of
// json.dumps({"data": seal_token(payload, key)}).encode(); the encryption is
// OpenSSL's (pycryptodome's for keys of other shapes), written into the token's layout; the base64 and JSON
// framing are done natively, so a 1 MiB chunk costs no intermediate str objects.
py::bytes seal_request_body(std::string_view plaintext, const py::object& key);

// Decodes, verifies and parses `token` under `key`: the request's payload, a dict
// (or None for a JSON null). A token that does not verify raises ValueError("MAC check failed"), as pycryptodome words it.
py::object open_token(const py::object& token, const py::object& key);

}  // namespace tarnel
