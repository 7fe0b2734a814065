/*
 * Supplies a clock whose monotonic and wall readings change only through its own methods, so
 * time-dependent code gives the same result on each run. One mutex guards both readings, since a
 * test may move time while other threads read it.
 */
#pragma once

#include <chrono>
#include <mutex>

#include "clock.hpp"

namespace lumaris::service::testing {

// Both clocks stand still until a test moves them.
class ManualClock final : public Clock {
public:
    // Monotonic time starts one hour after its epoch, so code that subtracts up to an hour does
    // not go below zero. Wall time starts at midnight UTC.
    ManualClock()
        : monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))),
          wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 15)) {}

    std::chrono::steady_clock::time_point monotonic_now() const override {
        std::lock_guard lock(mutex_);
        return monotonic_;
    }
    std::chrono::system_clock::time_point wall_now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }

    // Moves both clocks.
    void advance(std::chrono::nanoseconds step) {
        std::lock_guard lock(mutex_);
        monotonic_ += step;
        // The cast drops what the system clock cannot hold: with microsecond ticks, a step of 1500
        // ns moves the wall clock by 1 µs.
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    }
    // Shifts wall time against monotonic time, as a clock adjustment does; a negative step moves
    // it back.
    void advance_wall_only(std::chrono::nanoseconds step) {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    }
    void set_wall(std::chrono::system_clock::time_point wall) {
        std::lock_guard lock(mutex_);
        wall_ = wall;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point monotonic_;
    std::chrono::system_clock::time_point wall_;
};

}  // namespace lumaris::service::testing
