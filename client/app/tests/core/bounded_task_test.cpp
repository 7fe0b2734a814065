/*
 * Checks how a task run under a time limit ends: completed, failed or timed out, with the matching
 * handler called for the last two. Time comes from a FakeClock that moves only when the test
 * advances it, so both sides of a limit can be tested to the millisecond. The detached form
 * returns before the task starts and reports through the handlers alone.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/bounded_task.hpp"
#include "fake_clock.hpp"
#include "pending_operation.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::PendingOperation;
using testing::TaskProbe;

class BoundedTaskTest : public ::testing::Test {
protected:
    // The handlers write into the fixture, so every run given them must end before the fixture
    // does.
    BoundedTaskHandlers handlers() {
        return {.onError = [this](std::exception_ptr error) { errors_.append(describeFailure(error)); },
                .onTimeout = [this] { ++timeouts_; }};
    }

    FakeClock clock_;
    QStringList errors_;
    int timeouts_ = 0;
};

TEST_F(BoundedTaskTest, ATaskThatSettlesInTimeGivesItsOutcome) {
    PendingOperation completes;
    TaskProbe<BoundedTaskOutcome> completed(
        runBoundedTask(clock_, completes.operation(), milliseconds(500), handlers()));
    // One millisecond short of the limit, so the completion still counts.
    clock_.advance(milliseconds(499));
    completes.complete();
    EXPECT_EQ(completed.value(), BoundedTaskOutcome::Completed);

    PendingOperation fails;
    TaskProbe<BoundedTaskOutcome> failed(runBoundedTask(clock_, fails.operation(), milliseconds(500), handlers()));
    fails.fail(QStringLiteral("stats request failed"));
    EXPECT_EQ(failed.value(), BoundedTaskOutcome::Failed);

    // This lambda is no coroutine and throws while it is being called, before there is a task to
    // await; that counts as a failure like any other.
    TaskProbe<BoundedTaskOutcome> thrown(runBoundedTask(
        clock_, []() -> QCoro::Task<> { throw std::runtime_error("no peer connection"); }, milliseconds(500),
        handlers()));
    EXPECT_EQ(thrown.value(), BoundedTaskOutcome::Failed);

    EXPECT_EQ(errors_, (QStringList{QStringLiteral("stats request failed"), QStringLiteral("no peer connection")}));
    EXPECT_EQ(timeouts_, 0);
    EXPECT_EQ(clock_.pendingTimers(), 0u) << "a settled task leaves no timer behind";
}

TEST_F(BoundedTaskTest, ATaskThatNeverSettlesTimesOutAndItsLateEndIsIgnored) {
    PendingOperation stuck;
    TaskProbe<BoundedTaskOutcome> probe(runBoundedTask(clock_, stuck.operation(), milliseconds(3000), handlers()));
    // 2999 ms leave the run open and one more reaches the limit of 3000, so the limit itself
    // already counts as a timeout.
    clock_.advance(milliseconds(2999));
    EXPECT_FALSE(probe.settled());
    clock_.advance(milliseconds(1));
    EXPECT_EQ(probe.value(), BoundedTaskOutcome::TimedOut);
    EXPECT_EQ(timeouts_, 1);

    // The task was not stopped by the timeout and can still fail; the run is already decided, so
    // neither handler may be called again.
    stuck.fail(QStringLiteral("too late"));
    EXPECT_TRUE(errors_.isEmpty());
    EXPECT_EQ(timeouts_, 1);
}

TEST_F(BoundedTaskTest, ATaskReportingItsOwnTimeLimitCountsAsTimedOut) {
    auto ownLimit = []() -> QCoro::Task<> {
        // The co_return below makes this a coroutine, so the exception is kept in the task and
        // appears when it is awaited. Its type alone turns the failure into a timeout, with the
        // clock never advanced.
        throw TimeLimitExceeded("native call timed out");
        co_return;
    };
    TaskProbe<BoundedTaskOutcome> probe(runBoundedTask(clock_, ownLimit, milliseconds(3000), handlers()));
    EXPECT_EQ(probe.value(), BoundedTaskOutcome::TimedOut);
    EXPECT_EQ(timeouts_, 1);
    EXPECT_TRUE(errors_.isEmpty());
}

TEST_F(BoundedTaskTest, AnExceptionOfAHandlerFailsTheBoundedRun) {
    PendingOperation fails;
    TaskProbe<BoundedTaskOutcome> probe(
        runBoundedTask(clock_, fails.operation(), milliseconds(100),
                       {.onError = [](std::exception_ptr) { throw std::runtime_error("logger broke"); }}));
    // The handler's own exception replaces the outcome, so the awaiting caller sees "logger broke"
    // and not Failed.
    fails.fail(QStringLiteral("failed"));
    EXPECT_EQ(probe.failure(), QStringLiteral("logger broke"));
}

TEST_F(BoundedTaskTest, ADetachedTaskStartsOnTheNextTurnUnderAThreeSecondBound) {
    PendingOperation closeWork;
    runDetachedBoundedTask(clock_, closeWork.operation(), handlers());
    EXPECT_EQ(closeWork.starts(), 0) << "the caller returns before the task starts";

    // Advancing by zero is enough to run what is due now, which is how the start is deferred by a
    // turn without a real delay.
    clock_.advance(milliseconds(0));
    EXPECT_EQ(closeWork.starts(), 1);
    clock_.advance(milliseconds(2999));
    EXPECT_EQ(timeouts_, 0);
    clock_.advance(milliseconds(1));
    EXPECT_EQ(timeouts_, 1);
    closeWork.complete();
}

}  // namespace
}  // namespace lumaris::app
