#pragma once

#include <chrono>

namespace lumaris::native {

// The receiver's time source, so that tests drive its deadlines instead of sleeping.
class MonotonicClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~MonotonicClock() = default;
    virtual time_point now() const = 0;
};

class SteadyClock final : public MonotonicClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace lumaris::native
