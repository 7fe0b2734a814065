/*
 * Checks how requests for an IDR frame are spread over time by a scheduler that lets one dispatch
 * through per 2000 ms window. The fixture's request passes a dispatch that numbers itself and logs
 * reason and time, so a probe's value shows which dispatch answered it and the log shows which
 * ones ran. Time is moved by advanceTo alone, on a fake clock.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "fake_clock.hpp"
#include "gamestream/gamestream_idr_request_scheduler.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Probe = testing::TaskProbe<std::optional<int>>;

// Each dispatch answers its own number and notes the reason and the time it went out.
class GameStreamIdrRequestSchedulerTest : public ::testing::Test {
protected:
    Probe request(const char* reason) {
        return Probe(scheduler.requestWithResult(QString::fromLatin1(reason), [this](const QString& why) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start);
            dispatched.append(QStringLiteral("%1@%2").arg(why).arg(now.count()));
            // The size after the append, so the first dispatch answers 1 and requests sharing a
            // dispatch get the same number.
            return std::optional<int>(dispatched.size());
        }));
    }

    // Takes a time since the start of the test, not a step, so calls must go forward.
    void advanceTo(std::chrono::milliseconds time) {
        clock.advance(time - elapsed);
        elapsed = time;
    }

    testing::FakeClock clock;
    const std::chrono::steady_clock::time_point start = clock.steadyNow();
    GameStreamIdrRequestScheduler<int> scheduler{clock};
    std::chrono::milliseconds elapsed{0};
    QStringList dispatched;
};

TEST_F(GameStreamIdrRequestSchedulerTest, RequestsInsideTheWindowShareOneDispatchWithTheLatestReason) {
    const Probe a = request("a");
    ASSERT_TRUE(a.settled()) << "the first request goes out at once";
    EXPECT_EQ(a.value(), 1);
    advanceTo(500ms);
    const Probe b = request("b");
    advanceTo(1200ms);
    const Probe c = request("c");
    advanceTo(1999ms);
    EXPECT_FALSE(b.settled());
    advanceTo(2000ms);
    ASSERT_TRUE(b.settled() && c.settled());
    // Both waiters get the answer of the one dispatch, which carries only the reason of the later
    // request.
    EXPECT_EQ(b.value(), 2);
    EXPECT_EQ(c.value(), 2);
    EXPECT_EQ(dispatched, (QStringList{"a@0", "c@2000"}));

    advanceTo(3000ms);
    const Probe d = request("d");
    // The window counts from the dispatch at 2000 ms, not from the request it was made for, so
    // this one waits until 4000.
    EXPECT_FALSE(d.settled()) << "the deferred dispatch opened a new window";
    advanceTo(4000ms);
    EXPECT_EQ(d.value(), 3);
}

TEST_F(GameStreamIdrRequestSchedulerTest, ARequestOnceTheWindowHasPassedEndsADeferredDispatch) {
    const Probe first = request("first");
    // Due at 2000 ms like the deferred dispatch, but started first, so it runs first.
    std::optional<Probe> late;
    const auto trigger = clock.startTimer(2000ms, [&] { late.emplace(request("late")); });
    advanceTo(1000ms);
    const Probe deferred = request("deferred");
    advanceTo(2000ms);
    ASSERT_TRUE(late && late->settled());
    EXPECT_EQ(late->value(), 2);
    ASSERT_TRUE(deferred.settled());
    // The late request went out on its own and took the deferred one's place, so the earlier
    // waiter is released without a number.
    EXPECT_EQ(deferred.value(), std::nullopt);
    // Goes past the end of the window opened at 2000 ms, to show that the replaced dispatch does
    // not run later either.
    advanceTo(5000ms);
    EXPECT_EQ(dispatched, (QStringList{"first@0", "late@2000"}));
}

TEST_F(GameStreamIdrRequestSchedulerTest, CancellingAndResettingLeaveTheWaitersWithoutADispatch) {
    const Probe first = request("first");
    advanceTo(100ms);
    const Probe cancelled = request("cancelled");
    scheduler.cancelDeferred();
    ASSERT_TRUE(cancelled.settled());
    EXPECT_EQ(cancelled.value(), std::nullopt);
    advanceTo(3000ms);
    EXPECT_EQ(dispatched, (QStringList{"first@0"})) << "nothing is sent for a cancelled dispatch";

    // Goes out at once: the first window ended at 2000 ms and the cancelled dispatch opened none.
    const Probe again = request("again");
    advanceTo(3100ms);
    const Probe dropped = request("dropped");
    // The dropped request was due at 5000 ms; resetting settles it now instead of leaving its
    // waiter hanging.
    scheduler.reset();
    EXPECT_EQ(dropped.value(), std::nullopt);
    const Probe afterReset = request("after reset");
    ASSERT_TRUE(afterReset.settled()) << "a reset forgets the window";
    EXPECT_EQ(dispatched, (QStringList{"first@0", "again@3000", "after reset@3100"}));
}

TEST_F(GameStreamIdrRequestSchedulerTest, ADispatchThatSendsNothingAnswersEveryWaiterWithNothing) {
    const Probe first = request("first");
    advanceTo(100ms);
    const Probe stale(
        scheduler.requestWithResult(QStringLiteral("stale"), [](const QString&) { return std::optional<int>(); }));
    advanceTo(2000ms);
    // The dispatch did run, at 2000 ms, and its empty answer settles the waiter just as a number
    // would.
    ASSERT_TRUE(stale.settled());
    EXPECT_EQ(stale.value(), std::nullopt);
}

}  // namespace
}  // namespace lumaris::app
