// Reading a protocol request's body within a size limit, before anything in it is trusted.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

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

// The request's body parsed with json.loads, as request.json() would give it. A body larger
// than kMaxRequestBody ends the request with status 413: refused from its Content-Length when
// it declares one, otherwise as soon as the bytes received pass the limit, so no more than
// that is ever held.
bridge::Task read_json_body(py::object request);

}  // namespace tarnel
