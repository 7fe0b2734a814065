/*
 * Checks that the gate runs at most one operation at a time and answers true for a run that took
 * place and false for one it refused. The starts count of a PendingOperation tells a refused
 * operation from one that was merely slow.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/async_single_flight_gate.hpp"
#include "pending_operation.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using testing::PendingOperation;
using testing::TaskProbe;

TEST(AsyncSingleFlightGate, ATickWhileAnOperationRunsIsSkippedNotQueued) {
    AsyncSingleFlightGate gate;
    PendingOperation first;
    PendingOperation second;

    TaskProbe<bool> running(gate.run(first.operation()));
    TaskProbe<bool> skipped(gate.run(second.operation()));
    ASSERT_TRUE(skipped.settled());
    EXPECT_FALSE(skipped.value());
    // The refusal comes without calling the operation at all, so it has no side effects to undo.
    EXPECT_EQ(second.starts(), 0);
    EXPECT_FALSE(running.settled());
    EXPECT_TRUE(gate.isRunning());

    first.complete();
    ASSERT_TRUE(running.settled());
    EXPECT_TRUE(running.value());
    EXPECT_FALSE(gate.isRunning());
    EXPECT_EQ(second.starts(), 0) << "a skipped tick never runs later";

    TaskProbe<bool> next(gate.run(second.operation()));
    EXPECT_EQ(second.starts(), 1);
    second.complete();
    EXPECT_TRUE(next.value());
}

TEST(AsyncSingleFlightGate, AFailureReachesTheCallerAndFreesTheGate) {
    AsyncSingleFlightGate gate;
    PendingOperation failing;
    TaskProbe<bool> probe(gate.run(failing.operation()));
    failing.fail(QStringLiteral("poll failed"));
    ASSERT_TRUE(probe.failed());
    EXPECT_EQ(probe.failure(), QStringLiteral("poll failed"));
    EXPECT_FALSE(gate.isRunning());

    // The lambda has no co_await or co_return, so it is an ordinary function that throws before
    // any task exists. The gate must turn that into a failure of its own task and free itself too.
    TaskProbe<bool> synchronousThrow(
        gate.run([]() -> QCoro::Task<> { throw std::runtime_error("thrown before any await"); }));
    ASSERT_TRUE(synchronousThrow.failed());
    EXPECT_EQ(synchronousThrow.failure(), QStringLiteral("thrown before any await"));

    PendingOperation after;
    TaskProbe<bool> works(gate.run(after.operation()));
    after.complete();
    EXPECT_TRUE(works.value());
}

TEST(AsyncSingleFlightGate, ClosingRefusesNewRunsButLetsTheRunningOneFinish) {
    AsyncSingleFlightGate gate;
    PendingOperation running;
    TaskProbe<bool> probe(gate.run(running.operation()));
    gate.close();
    // Closing twice is allowed and changes nothing.
    gate.close();

    PendingOperation refused;
    TaskProbe<bool> afterClose(gate.run(refused.operation()));
    EXPECT_FALSE(afterClose.value());
    EXPECT_EQ(refused.starts(), 0);

    running.complete();
    EXPECT_TRUE(probe.value());
    EXPECT_FALSE(gate.isRunning());
    // The gate stays closed after the last run ends: being idle does not open it again.
    TaskProbe<bool> stillClosed(gate.run(refused.operation()));
    EXPECT_FALSE(stillClosed.value());
}

TEST(AsyncSingleFlightGate, MayBeDestroyedWhileItsOperationRuns) {
    PendingOperation running;
    auto gate = std::make_unique<AsyncSingleFlightGate>();
    TaskProbe<bool> probe(gate->run(running.operation()));
    // The suspended run must not touch the gate object when it resumes, so its state has to
    // outlive the gate.
    gate.reset();
    running.complete();
    EXPECT_TRUE(probe.value());
}

}  // namespace
}  // namespace lumaris::app
