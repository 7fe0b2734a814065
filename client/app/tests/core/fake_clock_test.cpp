/*
 * Pins down the rules of FakeClock that other tests build on: timers fire only while advance moves
 * time, each sees its own deadline as the current time, and the wall clock can be set apart from
 * the monotonic one. A timer lives as long as the handle that startTimer returns, so each test
 * keeps its handles.
 */
#include "fake_clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumaris::app::testing {
namespace {

using std::chrono::milliseconds;

TEST(FakeClock, TimersFireInDeadlineOrderAtTheirOwnTime) {
    FakeClock clock;
    const QDateTime start = clock.now();
    std::vector<std::pair<int, qint64>> fired;
    auto record = [&](int id) { return [&, id] { fired.emplace_back(id, start.msecsTo(clock.now())); }; };
    auto late = clock.startTimer(milliseconds(300), record(3));
    auto early = clock.startTimer(milliseconds(100), record(1));
    auto tie = clock.startTimer(milliseconds(100), record(2));
    auto cancelled = clock.startTimer(milliseconds(200), record(99));
    // Destroying the handle cancels the timer, so 99 never shows up although its 200 ms lie within
    // the first advance.
    cancelled.reset();

    clock.advance(milliseconds(250));
    // Both callbacks saw 100 ms, not the 250 the clock ends on, and equal deadlines fire in the
    // order they were started.
    EXPECT_EQ(fired, (std::vector<std::pair<int, qint64>>{{1, 100}, {2, 100}}));
    EXPECT_EQ(start.msecsTo(clock.now()), 250);
    clock.advance(milliseconds(50));
    EXPECT_EQ(fired.back(), (std::pair<int, qint64>{3, 300}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClock, CallbacksMayRestartTimersWithinOneAdvance) {
    FakeClock clock;
    const auto start = clock.steadyNow();
    std::vector<milliseconds> ticks;
    std::unique_ptr<ClockTimer> timer;
    std::function<void()> tick = [&] {
        ticks.push_back(std::chrono::duration_cast<milliseconds>(clock.steadyNow() - start));
        // The assignment destroys the handle of the timer whose callback is running, which the
        // clock has to bear. Stopping at three shows that the rest of the 100 ms passes without
        // further ticks.
        if (ticks.size() < 3) timer = clock.startTimer(milliseconds(10), tick);
    };
    timer = clock.startTimer(milliseconds(10), tick);
    clock.advance(milliseconds(100));
    EXPECT_EQ(ticks, (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(30)}));
}

TEST(FakeClock, SettingTheWallClockLeavesMonotonicTimeAndTimersAlone) {
    FakeClock clock;
    const auto steady = clock.steadyNow();
    bool fired = false;
    auto timer = clock.startTimer(milliseconds(10), [&] { fired = true; });
    clock.setNow(QDateTime(QDate(2030, 1, 1), QTime(0, 0)));
    EXPECT_EQ(clock.now().date(), QDate(2030, 1, 1));
    EXPECT_EQ(clock.steadyNow(), steady);
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace lumaris::app::testing
