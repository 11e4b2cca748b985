// Reading a protocol request's body within limits of size and time, before anything in it is trusted.
#pragma once

#include <cstddef>
#include <memory>

#include <pybind11/pybind11.h>

#include "farmserver/unverified_bodies.hpp"
#include "pybridge/task.hpp"

namespace tarnel {

namespace py = pybind11;

// The largest body a protocol request may carry. The server listens on all interfaces and
// reads the body before it can verify the token inside, so without a limit anyone who reaches
// the port could make it hold an unbounded body in memory. The largest legitimate body is a
// chunk request: a 1 MiB chunk, base64-encoded inside the payload and again as the token, is
// about 1.86 million characters of JSON; merge and build bodies are far smaller. 4 MiB leaves
// about twice that as headroom.
inline constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;

// The limits every body is read under besides kMaxRequestBody.
struct BodyLimits {
    double timeout;  // seconds from the start of reading to the body's last byte
    std::shared_ptr<UnverifiedBodies> unverified;  // the server's count of bodies being read
};

// The request's body parsed with json.loads, as request.json() would give it. A body larger
// than kMaxRequestBody ends the request with status 413: refused from its Content-Length when
// it declares one, otherwise as soon as the bytes received pass the limit, so no more than
// that is ever held. A body not received in full within `limits.timeout` seconds ends it with
// 408, and one whose bytes would pass the server's count of unverified bytes with 503. The
// body's bytes count until it is parsed: the caller verifies its token before it next waits.
bridge::Task read_json_body(py::object request, BodyLimits limits);

}  // namespace tarnel
