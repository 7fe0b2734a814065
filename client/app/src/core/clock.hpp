#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace lumaris::app {

// A pending one-shot callback; destroying it cancels the callback.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
};

// Time and timers for App services, injected so that tests drive time instead of sleeping.
// Used on the thread whose event loop runs the timers (the UI loop).
class Clock {
public:
    virtual ~Clock() = default;

    // Local wall-clock time, for dates and time stamps.
    virtual QDateTime now() const = 0;
    // Monotonic time, for intervals that must not follow changes of the wall clock.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    // Calls `callback` once, `delay` from now, unless the returned timer is destroyed first.
    [[nodiscard]] virtual std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds delay,
                                                                 std::function<void()> callback) = 0;
};

// The real clock; its timers run on the calling thread's Qt event loop.
class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;
};

}  // namespace lumaris::app
