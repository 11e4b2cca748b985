// Task: the return type of C++20 coroutines that Python drives as coroutine objects.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarnel::bridge {

namespace py = pybind11;

// A C++ coroutine body: `Task f(...) { py::object r = co_await awaitable; co_return value; }`.
//
// The coroutine starts suspended and runs only when Python drives the coroutine
// object that wraps it (make_coroutine, or a function built by coroutine_function).
// `co_await x` accepts anything Python's `await` accepts (py::object, py::handle,
// an attribute or item accessor, another Task): it takes `x.__await__()` and
// delegates to that iterator until it finishes, exactly like `await` in Python:
// what it yields (asyncio futures) goes up to the event loop unchanged, its
// StopIteration value is the value of the co_await, and its exception is thrown
// at the co_await as py::error_already_set. Every path of the body must end in
// `co_return <value>` (py::none() for nothing); the value goes through py::cast.
//
// Rules that keep frames sound (g++ 12 miscompiles some of these):
// - never build a lambda or an aggregate temporary inside a co_await expression;
//   name it in a statement of its own first;
// - take coroutine parameters by value (references would dangle after the first
//   suspension);
// - no co_await inside a catch block (C++ forbids it): catch into a
//   std::exception_ptr, await after the handler, then rethrow (see async_with).
class Task {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    // The awaiter of one co_await. It holds no owned object, so nothing in it can
    // be released twice: the state of the pending await lives in the promise.
    struct Awaiter {
        promise_type* promise;
        bool ready;

        bool await_ready() const noexcept { return ready; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        py::object await_resume() const { return promise->take_resume_value(); }
    };

    struct promise_type {
        // Set while an await is pending: the awaited object's iterator and what its
        // last step yielded (the coroutine object hands it up to the event loop).
        py::object inner;
        py::object yielded;
        // How the pending co_await ends: with this value, or by throwing this error.
        py::object resume_value;
        std::optional<py::error_already_set> resume_error;
        // How the whole body ended.
        py::object result;
        std::exception_ptr failure;

        Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        void unhandled_exception() noexcept { failure = std::current_exception(); }

        template <class T>
        void return_value(T&& value) {
            if constexpr (std::is_convertible_v<T, py::object>) {
                result = py::object(std::forward<T>(value));
            } else {
                result = py::cast(std::forward<T>(value));
            }
        }

        // An rvalue (a call's result, std::move(x)) is handed over and released as
        // soon as its iterator is taken: nothing the collector cannot see keeps it
        // alive while the await is pending. An lvalue stays owned by its variable.
        Awaiter await_transform(py::object&& awaitable);
        Awaiter await_transform(const py::handle& awaitable);
        Awaiter await_transform(Task&& task);
        template <class Policy>
        Awaiter await_transform(const py::detail::accessor<Policy>& awaitable) {
            return await_transform(py::object(awaitable));  // a temporary: released here
        }

        // The value of the co_await that just ended, or its error thrown.
        py::object take_resume_value();
        // Delivers the end of the pending await: inner finished with `value`, or
        // with the Python error currently set (value == nullptr).
        void finish_await(PyObject* value);
    };

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    // Gives up the frame; the caller destroys it.
    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    void reset() noexcept {
        if (handle_) handle_.destroy();
        handle_ = {};
    }

    Handle handle_;
};

}  // namespace tarnel::bridge
