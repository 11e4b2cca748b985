// Clean-up on every way out of a block, as Python's `try: ... finally: ...` does it.
#pragma once

#include <type_traits>

namespace tarnel {

// Runs `body()`, then `cleanup()` however the body ends, and returns the body's result. A
// failing clean-up replaces the body's exception, as it would in Python. Coroutines cannot
// use it (C++ forbids co_await in a handler): they keep the failure in a std::exception_ptr,
// await their clean-up after the handler and rethrow.
template <class Body, class Cleanup>
std::invoke_result_t<Body&> finally(Body&& body, Cleanup&& cleanup) {
    using Result = std::invoke_result_t<Body&>;
    auto run_body = [&]() -> Result {
        try {
            return body();
        } catch (...) {
            cleanup();
            throw;
        }
    };
    if constexpr (std::is_void_v<Result>) {
        run_body();
        cleanup();
    } else {
        Result result = run_body();
        cleanup();
        return result;
    }
}

}  // namespace tarnel
