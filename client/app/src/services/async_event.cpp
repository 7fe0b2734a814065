/*
 * Wakes the waiters from a local list; as the flag is set first, one that waits again continues at
 * once.
 */
#include "async_event.hpp"

namespace lumaris::app {

void AsyncEvent::set() {
    set_ = true;
    const std::vector<std::coroutine_handle<>> waiters = std::move(waiters_);
    waiters_.clear();
    for (const std::coroutine_handle<> waiter : waiters) waiter.resume();
}

}  // namespace lumaris::app
