/*
 * Runs the waiting callbacks when the flag is set.
 */
#include "core/async_event.hpp"

namespace lumaris::app {

void AsyncEvent::set() {
    set_ = true;
    // The local list outlives the event if a waiter destroys it mid-loop.
    const std::vector<std::function<void()>> waiters = std::move(waiters_);
    waiters_.clear();
    for (const std::function<void()>& waiter : waiters) waiter();
}

void AsyncEvent::whenSet(std::function<void()> callback) {
    if (set_) {
        callback();
        return;
    }
    waiters_.push_back(std::move(callback));
}

}  // namespace lumaris::app
