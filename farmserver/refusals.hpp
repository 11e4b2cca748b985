// How a handler refuses a request: an HTTP error status with a reason, and nothing written.
#pragma once

#include <string>

namespace tarnel {

// Ends the request with `status_code` (fastapi.HTTPException) and `reason` as its detail.
[[noreturn]] void refuse_request(const std::string& reason, int status_code = 400);

}  // namespace tarnel
