// The shared count of unverified body bytes and each request's hold on it.
#include "farmserver/unverified_bodies.hpp"

#include "farmserver/refusals.hpp"

namespace tarnel {

bool UnverifiedBodies::take(std::size_t bytes) {
    std::size_t held = held_.load();
    do {
        if (bytes > limit_ - held) return false;  // held never passes limit_, so no wrap-around
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

void UnverifiedBodies::give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

void UnverifiedBodyHold::add(std::size_t bytes) {
    if (!count_.take(bytes))
        refuse_request("server busy: too many request bodies are arriving at once; try again later",
                       "SERVICE_UNAVAILABLE");
    held_ += bytes;
}

}  // namespace tarnel
