#pragma once

#include <chrono>
#include <memory>

#include "clock.hpp"

namespace lumaris::service::upnp {

// A point in monotonic time past which a gateway operation gives up. It carries the clock it
// is measured on, so that tests can move it past its point while an operation runs.
class Deadline {
public:
    static Deadline after(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds budget);

    // The earlier of this deadline and `budget` from now.
    Deadline within(std::chrono::nanoseconds budget) const;

    bool passed() const;
    // Zero or less once passed.
    std::chrono::nanoseconds remaining() const;

private:
    Deadline(std::shared_ptr<const Clock> clock, std::chrono::steady_clock::time_point at)
        : clock_(std::move(clock)), at_(at) {}

    std::shared_ptr<const Clock> clock_;
    std::chrono::steady_clock::time_point at_;
};

}  // namespace lumaris::service::upnp
