// How a handler refuses a request: an HTTP error status with a reason, and nothing written.
#pragma once

#include <string>

namespace tarnel {

// Ends the request with the status http.HTTPStatus names `status` (fastapi.HTTPException) and
// `reason` as its detail.
[[noreturn]] void refuse_request(const std::string& reason, const char* status = "BAD_REQUEST");

}  // namespace tarnel
