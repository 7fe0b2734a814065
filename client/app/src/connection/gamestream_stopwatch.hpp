#pragma once

#include <chrono>

#include "core/clock.hpp"

namespace lumaris::app {

// Time since it was started, read from the injected clock, which must outlive it.
class GameStreamStopwatch {
public:
    explicit GameStreamStopwatch(const Clock& clock) : clock_(&clock), startedAt_(clock.steadyNow()) {}

    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steadyNow() - startedAt_);
    }

private:
    const Clock* clock_;
    std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace lumaris::app
