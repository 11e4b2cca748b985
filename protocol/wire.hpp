// What client and server must agree on byte for byte: the token layout and the endpoint paths.
#pragma once

#include <cstddef>

namespace tarnel::wire {

// A token is base64 of nonce | GCM tag | AES-256-GCM ciphertext of the payload's JSON text.
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 16;

// The three protocol requests, POSTed to the server's address followed by these paths.
constexpr const char* kChunkPath = "/tarnel_build/fastapi/chunk";
constexpr const char* kMergePath = "/tarnel_build/fastapi/merge";
constexpr const char* kBuildPath = "/tarnel_build/fastapi/build";

}  // namespace tarnel::wire
