#include "monotonic_clock.hpp"

#include <time.h>

#include <limits>

namespace lumaris::platform {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint64_t kMaxNanoseconds = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t MonotonicClock::now_ns() const {
    const auto reading = read();
    if (!reading || reading->seconds < 0 || reading->nanoseconds < 0) return 0;
    const auto seconds = static_cast<std::uint64_t>(reading->seconds);
    const auto nanoseconds = static_cast<std::uint64_t>(reading->nanoseconds);
    if (seconds > (kMaxNanoseconds - nanoseconds) / kNanosecondsPerSecond) return kMaxNanoseconds;
    return seconds * kNanosecondsPerSecond + nanoseconds;
}

std::optional<ClockReading> SystemMonotonicClock::read() const {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
    return ClockReading{now.tv_sec, now.tv_nsec};
}

std::optional<ClockReading> ManualClock::read() const {
    std::lock_guard lock(mutex_);
    return reading_;
}

void ManualClock::set(std::optional<ClockReading> reading) {
    std::lock_guard lock(mutex_);
    reading_ = reading;
}

void ManualClock::set_ns(std::uint64_t nanoseconds) {
    set(ClockReading{static_cast<std::int64_t>(nanoseconds / kNanosecondsPerSecond),
                     static_cast<std::int64_t>(nanoseconds % kNanosecondsPerSecond)});
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    if (!reading_) reading_ = ClockReading{};
    const auto total = reading_->nanoseconds + step.count();
    reading_->seconds += total / static_cast<std::int64_t>(kNanosecondsPerSecond);
    reading_->nanoseconds = total % static_cast<std::int64_t>(kNanosecondsPerSecond);
    if (reading_->nanoseconds < 0) {
        reading_->nanoseconds += kNanosecondsPerSecond;
        reading_->seconds -= 1;
    }
}

}  // namespace lumaris::platform
