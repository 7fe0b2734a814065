#pragma once

#include <chrono>
#include <memory>

namespace lumaris::service {

// The two clocks that time limits are measured on. Injected so that tests drive time.
class Clock {
public:
    virtual ~Clock() = default;
    // Does not advance while the machine sleeps.
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace lumaris::service
