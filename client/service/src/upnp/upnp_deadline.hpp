#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "clock.hpp"

namespace lumaris::service::upnp {

// Set once the work that a deadline bounds is no longer wanted.
using AbandonFlag = std::shared_ptr<const std::atomic_bool>;

// A point in monotonic time past which a gateway operation gives up. It carries the clock it
// is measured on, so that tests can move it past its point while an operation runs, and may
// carry a flag that makes it pass at once.
class Deadline {
public:
    static Deadline after(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds budget);

    // The earlier of this deadline and `budget` from now.
    Deadline within(std::chrono::nanoseconds budget) const;
    // This deadline, passed as soon as `abandoned` is set.
    Deadline abandoned_when(AbandonFlag abandoned) const;

    bool passed() const;
    // Zero or less once passed.
    std::chrono::nanoseconds remaining() const;

private:
    Deadline(std::shared_ptr<const Clock> clock, std::chrono::steady_clock::time_point at, AbandonFlag abandoned)
        : clock_(std::move(clock)), at_(at), abandoned_(std::move(abandoned)) {}

    std::shared_ptr<const Clock> clock_;
    std::chrono::steady_clock::time_point at_;
    AbandonFlag abandoned_;
};

}  // namespace lumaris::service::upnp
