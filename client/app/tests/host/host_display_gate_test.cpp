/*
 * Tests drive a HostDisplayGate through a fixture that owns the clock, a recording power double
 * and the scripted display, so the waits cost no real time. ensurePrepared() returns a task that a
 * TaskProbe watches; a test advances the clock until the task settles, then compares its result,
 * the elapsed time and the number of display reads. The gate asks a callback whether the wake is
 * still wanted, and the fixture's `wanted` flag answers it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fake_clock.hpp"
#include "host/host_display_gate.hpp"
#include "host_service_harness.hpp"
#include "task_probe.hpp"
#include "warning_capture.hpp"

// The display wake against a stand-in display that wakes after a number of polls, never, or
// cannot be read, with the clock driven by the test.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Asleep for `asleepReads` reads, awake afterwards; nothing for every read when unreadable.
struct DisplayStandIn {
    int asleepReads = 0;
    bool unreadable = false;
    int reads = 0;

    std::optional<bool> read() {
        ++reads;
        if (unreadable) return std::nullopt;
        // True means asleep, and the count already includes this read: with asleepReads = 3, reads
        // 1 to 3 say asleep and read 4 says awake.
        return reads <= asleepReads;
    }
};

class HostDisplayGateTest : public ::testing::Test {
protected:
    testing::FakeClock clock;
    testing::RecordingPower power;
    DisplayStandIn display;
    bool wanted = true;
    // Declared after the clock, the power double and the display, so it is destroyed before the
    // objects it was built on.
    HostDisplayGate gate{clock, power, [this] { return display.read(); }};

    HostDisplayGate::StillWanted stillWanted() {
        // Looks at the flag on each call, so a test can change `wanted` in the middle of a wake.
        return [this] { return wanted; };
    }
    // Advances in poll steps until the wake settles or `limit` passed.
    std::chrono::milliseconds runUntilSettled(const testing::TaskProbe<bool>& wake, std::chrono::milliseconds limit) {
        std::chrono::milliseconds elapsed{0};
        while (!wake.settled() && elapsed < limit) {
            clock.advance(50ms);
            elapsed += 50ms;
        }
        return elapsed;
    }

    testing::WarningCapture logged;
};

TEST_F(HostDisplayGateTest, AnAwakeOrUnreadableDisplayIsReadyAtOnceWithoutPolling) {
    for (const bool unreadable : {false, true}) {
        // Each pass needs a new gate, because a prepared one does not read the display again.
        HostDisplayGate fresh{clock, power, [this] { return display.read(); }};
        display = {.unreadable = unreadable};
        testing::TaskProbe<bool> wake(fresh.ensurePrepared(stillWanted()));
        ASSERT_TRUE(wake.settled());
        EXPECT_TRUE(wake.value());
        EXPECT_EQ(display.reads, 1);
        EXPECT_TRUE(fresh.isPrepared());
    }
}

TEST_F(HostDisplayGateTest, ASleepingDisplayThatWakesAtTheThirdPollIsReadyAfterTheSettle) {
    display.asleepReads = 3;
    testing::TaskProbe<bool> wake(gate.ensurePrepared(stillWanted()));
    testing::TaskProbe<bool> second(gate.ensurePrepared(stillWanted()));
    const auto elapsed = runUntilSettled(wake, 10s);
    ASSERT_TRUE(wake.settled());
    EXPECT_TRUE(wake.value());
    // The first read at 0 ms says asleep; the polls at 100, 200 and 300 ms are reads 2 to 4, and
    // the fourth says awake. Another 350 ms pass before the gate reports ready.
    EXPECT_EQ(elapsed, 300ms + 350ms);
    // The second admission shared the wake instead of starting its own.
    ASSERT_TRUE(second.settled());
    EXPECT_TRUE(second.value());
    EXPECT_EQ(display.reads, 4);
    EXPECT_TRUE(gate.isPrepared());

    testing::TaskProbe<bool> later(gate.ensurePrepared(stillWanted()));
    ASSERT_TRUE(later.settled());
    EXPECT_EQ(display.reads, 4) << "a prepared display is not woken again";
}

TEST_F(HostDisplayGateTest, ADisplayThatStaysAsleepIsGivenUpAfterFourSecondsAndReleasedWithTheLastViewer) {
    display.asleepReads = 1000;
    testing::TaskProbe<bool> wake(gate.ensurePrepared(stillWanted()));
    const auto elapsed = runUntilSettled(wake, 10s);
    ASSERT_TRUE(wake.settled());
    EXPECT_FALSE(wake.value());
    EXPECT_EQ(elapsed, 4000ms);
    // One read before the polling starts, then one for each poll.
    EXPECT_EQ(display.reads, 1 + HostDisplayGate::kWakePolls);
    EXPECT_TRUE(
        logged.warnings().contains(QStringLiteral("macOS display remained asleep for 4000 ms; the lid may be closed "
                                                  "or the machine may be in non-idle sleep")));
    EXPECT_FALSE(gate.isPrepared());

    // With true the assertion stays held, although the wake itself failed.
    gate.clearIfIdle(true);
    EXPECT_EQ(power.displayCleared, 0);
    gate.clearIfIdle(false);
    gate.clearIfIdle(false);
    EXPECT_EQ(power.displayCleared, 1) << "the assertion is released once";
}

TEST_F(HostDisplayGateTest, AViewerThatLeavesDuringTheWakeEndsItAtTheNextPoll) {
    display.asleepReads = 1000;
    testing::TaskProbe<bool> wake(gate.ensurePrepared(stillWanted()));
    clock.advance(250ms);
    wanted = false;
    // Polls fell at 100 and 200 ms; this step from 250 to 350 ms crosses the one at 300 ms, which
    // sees the changed flag.
    clock.advance(100ms);
    ASSERT_TRUE(wake.settled());
    EXPECT_FALSE(wake.value());
    EXPECT_FALSE(gate.isPrepared());
}

}  // namespace
}  // namespace lumaris::app
