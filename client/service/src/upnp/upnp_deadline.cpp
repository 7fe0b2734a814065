#include "upnp/upnp_deadline.hpp"

#include <algorithm>

namespace lumaris::service::upnp {

Deadline Deadline::after(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds budget) {
    const auto at = clock->monotonic_now() + budget;
    return Deadline(std::move(clock), at);
}

Deadline Deadline::within(std::chrono::nanoseconds budget) const {
    return Deadline(clock_, std::min(at_, clock_->monotonic_now() + budget));
}

bool Deadline::passed() const {
    return clock_->monotonic_now() >= at_;
}

std::chrono::nanoseconds Deadline::remaining() const {
    return at_ - clock_->monotonic_now();
}

}  // namespace lumaris::service::upnp
