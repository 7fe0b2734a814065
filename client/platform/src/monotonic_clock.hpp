#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace lumaris::platform {

// One reading of the monotonic clock as the system gives it: whole seconds and nanoseconds.
struct ClockReading {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;

    // Empty when the clock cannot be read.
    virtual std::optional<ClockReading> read() const = 0;

    // Nanoseconds since the clock's origin: a failed or negative reading counts as 0 and a value
    // past 64 bits as the largest one, so callers never see time run backwards through overflow.
    std::uint64_t now_ns() const;
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    std::optional<ClockReading> read() const override;
};

// A clock that moves only when told; any thread may read or drive it.
class ManualClock final : public MonotonicClock {
public:
    std::optional<ClockReading> read() const override;

    void set(std::optional<ClockReading> reading);
    void set_ns(std::uint64_t nanoseconds);
    void advance(std::chrono::nanoseconds step);

private:
    mutable std::mutex mutex_;
    std::optional<ClockReading> reading_ = ClockReading{};
};

}  // namespace lumaris::platform
