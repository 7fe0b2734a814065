#pragma once

#include <map>
#include <memory>

#include "core/clock.hpp"

namespace lumaris::app::testing {

// A clock that moves only when the test says so. Timers fire inside advance(), in deadline
// order, each seeing the time of its own deadline; callbacks may start or cancel timers.
class FakeClock final : public Clock {
public:
    // Starts at 12 May 2024 08:00 local time unless told otherwise.
    explicit FakeClock(QDateTime start = QDateTime(QDate(2024, 5, 12), QTime(8, 0)));
    ~FakeClock() override;

    QDateTime now() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;

    // Moves wall and monotonic time forward together, firing the timers that fall due.
    void advance(std::chrono::milliseconds step);
    // Sets the wall clock alone, as when the system time is changed; timers do not fire.
    void setNow(const QDateTime& wallTime);

    std::size_t pendingTimers() const;

private:
    struct Timers;

    QDateTime wall_;
    std::chrono::milliseconds elapsed_{0};
    std::shared_ptr<Timers> timers_;
};

}  // namespace lumaris::app::testing
