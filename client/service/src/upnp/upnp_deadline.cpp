/*
 * Measures time limits on an injected monotonic clock; each derived deadline is a new value
 * sharing that clock.
 */
#include "upnp/upnp_deadline.hpp"

#include <algorithm>

namespace lumaris::service::upnp {

Deadline Deadline::after(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds budget) {
    // Read the clock before it is moved into the new deadline.
    const auto at = clock->monotonic_now() + budget;
    return Deadline(std::move(clock), at, nullptr);
}

Deadline Deadline::within(std::chrono::nanoseconds budget) const {
    // With 2 s left, a budget of 3 s still gives 2 s; the flag carries over.
    return Deadline(clock_, std::min(at_, clock_->monotonic_now() + budget), abandoned_);
}

Deadline Deadline::abandoned_when(AbandonFlag abandoned) const {
    return Deadline(clock_, at_, std::move(abandoned));
}

bool Deadline::passed() const {
    return remaining() <= std::chrono::nanoseconds::zero();
}

std::chrono::nanoseconds Deadline::remaining() const {
    if (abandoned_ && abandoned_->load()) return std::chrono::nanoseconds::zero();
    return at_ - clock_->monotonic_now();
}

}  // namespace lumaris::service::upnp
