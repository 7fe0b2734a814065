#pragma once

#include <chrono>
#include <optional>

#include "core/clock.hpp"

namespace lumaris::app {

// Lets a transfer's progress through to the screens at most once per 150 ms, so that a fast
// transfer does not flood them with state updates: the first report goes at once, a later one
// only when 150 ms have passed since the last that went. `clock` must outlive it.
class ProgressThrottle {
public:
    static constexpr std::chrono::milliseconds kInterval{150};

    explicit ProgressThrottle(Clock& clock) : clock_(clock) {}

    // Whether a report may go now; if so, it counts as gone.
    bool admit() {
        const auto now = clock_.steadyNow();
        if (reportedAt_ && now - *reportedAt_ < kInterval) return false;
        reportedAt_ = now;
        return true;
    }

private:
    Clock& clock_;
    std::optional<std::chrono::steady_clock::time_point> reportedAt_;
};

}  // namespace lumaris::app
