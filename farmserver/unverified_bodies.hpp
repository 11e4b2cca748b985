// The bytes of request bodies that the server holds before their tokens are verified, counted
// across all connections against one limit.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarnel {

// The count shared by every request of one server. Anyone who reaches the port can send
// bodies, and each is held until its token can be checked: without a total, many slow
// connections, each within the per-body limit, together make the server hold gigabytes.
class UnverifiedBodies {
public:
    explicit UnverifiedBodies(std::size_t limit) : limit_(limit) {}
    UnverifiedBodies(const UnverifiedBodies&) = delete;
    UnverifiedBodies& operator=(const UnverifiedBodies&) = delete;

    // Counts `bytes` more unless that would pass the limit; false (nothing counted) then.
    bool take(std::size_t bytes);
    void give_back(std::size_t bytes);

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// What one request holds of the count, given back on every way out of the reading.
class UnverifiedBodyHold {
public:
    explicit UnverifiedBodyHold(UnverifiedBodies& count) : count_(count) {}
    UnverifiedBodyHold(const UnverifiedBodyHold&) = delete;
    UnverifiedBodyHold& operator=(const UnverifiedBodyHold&) = delete;
    ~UnverifiedBodyHold() { count_.give_back(held_); }

    // Adds `bytes` to this request's share; ends the request with status 503 (server busy)
    // when they do not fit in the count (the request's share goes back as the hold ends).
    void add(std::size_t bytes);

private:
    UnverifiedBodies& count_;
    std::size_t held_ = 0;
};

}  // namespace tarnel
