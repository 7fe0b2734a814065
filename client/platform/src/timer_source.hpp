#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "monotonic_clock.hpp"

namespace lumaris::platform {

// Runs work once after a delay on the monotonic clock, as the system's dispatch timers do. Work
// cannot be cancelled: whoever schedules it checks on firing whether it is still wanted. Work
// runs on the source's own thread (or on the thread that drives a manual source), so it must be
// short and must never wait for another timer.
class TimerSource {
public:
    virtual ~TimerSource() = default;

    virtual void schedule(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
};

// Timers on the system's monotonic clock, served by one thread.
class SystemTimerSource final : public TimerSource {
public:
    SystemTimerSource();
    ~SystemTimerSource() override;
    SystemTimerSource(const SystemTimerSource&) = delete;
    SystemTimerSource& operator=(const SystemTimerSource&) = delete;

    void schedule(std::chrono::nanoseconds delay, std::function<void()> work) override;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Timers on a manual clock: time moves only when a test advances it, and the work that falls
// due runs on the advancing thread.
class ManualTimerSource final : public TimerSource {
public:
    explicit ManualTimerSource(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    void schedule(std::chrono::nanoseconds delay, std::function<void()> work) override;

    // Moves the clock by `step`; each piece of work that falls due on the way (also work
    // scheduled meanwhile) runs with the clock set to its deadline, earliest first.
    void advance(std::chrono::nanoseconds step);
    std::size_t pending() const;
    // Forgets every pending timer without running it: time stops for good.
    void discard_pending();
    // How long until the earliest pending timer falls due; none when nothing is pending.
    std::optional<std::chrono::nanoseconds> next_due() const;
    // Waits, in real time and at most `limit`, until at least `count` timers are pending.
    bool wait_for_pending(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::multimap<std::uint64_t, std::function<void()>> due_;  // by deadline; equal deadlines keep their order
};

}  // namespace lumaris::platform
