/*
 * Checks that the tracker passes tracked work through unchanged while counting it, and that
 * quiesce ends only when nothing tracked is left. Each PendingOperation stays open until the test
 * completes or fails it, so the state between two steps can be examined.
 */
#include <gtest/gtest.h>

#include "core/async_quiescence_tracker.hpp"
#include "pending_operation.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using testing::PendingOperation;
using testing::TaskProbe;

// The operation is taken by value, so the coroutine frame keeps it alive while it is suspended.
QCoro::Task<int> answerAfter(std::function<QCoro::Task<>()> operation) {
    co_await operation();
    co_return 42;
}

TEST(AsyncQuiescenceTracker, TrackedWorkKeepsItsValueAndErrorAndIsCountedUntilItSettles) {
    AsyncQuiescenceTracker tracker;
    PendingOperation valued;
    PendingOperation failing;
    TaskProbe<int> value(tracker.track(answerAfter(valued.operation())));
    TaskProbe<> error(tracker.track(failing.operation()()));
    EXPECT_EQ(tracker.inFlight(), 2u);

    // The work fails in the opposite order to its start, which shows that each probe gets its own
    // outcome and that a failure lowers the count just as a success does.
    failing.fail(QStringLiteral("send failed"));
    EXPECT_EQ(error.failure(), QStringLiteral("send failed"));
    EXPECT_EQ(tracker.inFlight(), 1u);
    valued.complete();
    EXPECT_EQ(value.value(), 42);
    EXPECT_EQ(tracker.inFlight(), 0u);
}

TEST(AsyncQuiescenceTracker, QuiesceWaitsForEveryTrackedPieceOfWork) {
    AsyncQuiescenceTracker tracker;
    TaskProbe<> idleAtOnce(tracker.quiesce());
    EXPECT_TRUE(idleAtOnce.succeeded());

    PendingOperation first;
    PendingOperation second;
    // The returned tasks are dropped here; the tracker has to count the work even when nobody
    // awaits it.
    tracker.track(first.operation()());
    tracker.track(second.operation()());
    tracker.close();
    EXPECT_TRUE(tracker.isClosed());

    TaskProbe<> quiescent(tracker.quiesce());
    first.fail(QStringLiteral("a failure counts as settled"));
    EXPECT_FALSE(quiescent.settled());
    second.complete();
    EXPECT_TRUE(quiescent.succeeded());

    // Work tracked after closing is still awaited: closing only tells the owner to start nothing.
    PendingOperation late;
    tracker.track(late.operation()());
    TaskProbe<> again(tracker.quiesce());
    EXPECT_FALSE(again.settled());
    late.complete();
    EXPECT_TRUE(again.succeeded());
}

TEST(AsyncQuiescenceTracker, AWaiterSeesWorkThatAnEarlierWaiterStarted) {
    AsyncQuiescenceTracker tracker;
    PendingOperation first;
    PendingOperation restarted;
    tracker.track(first.operation()());

    // The first waiter starts new work as soon as the tracker goes idle; the second must wait for it.
    auto restartAfterIdle = [&]() -> QCoro::Task<> {
        co_await tracker.quiesce();
        tracker.track(restarted.operation()());
    };
    // The restarter must begin waiting before the waiter, so that it resumes first and has tracked
    // new work by the time the waiter looks.
    TaskProbe<> restarter(restartAfterIdle());
    TaskProbe<> waiter(tracker.quiesce());

    first.complete();
    EXPECT_TRUE(restarter.succeeded());
    // Waking once is not enough: the waiter has to check the count again, which is back at one.
    EXPECT_FALSE(waiter.settled());
    restarted.complete();
    EXPECT_TRUE(waiter.succeeded());
}

}  // namespace
}  // namespace lumaris::app
