/*
 * Drives the queue by hand: a PendingOperation decides when a step ends, and a TaskProbe keeps the
 * outcome of the task the queue returned for it. Each step adds its name to a shared list as it
 * begins, so the list shows which steps were let in and in what order. The tests check right after
 * finishing a step, without waiting, so the queue has to move on by then.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "host/host_serial_queue.hpp"
#include "pending_operation.hpp"
#include "task_probe.hpp"

// Operations that the test finishes or fails in turn, queued one after another.
namespace lumaris::app {
namespace {

using testing::PendingOperation;
using testing::TaskProbe;

class HostSerialQueueTest : public ::testing::Test {
protected:
    // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame. The
    // closure therefore has to outlive the run, and the tests hold each step in a local.
    HostSerialQueue::Operation step(const QString& name, PendingOperation& operation) {
        return [this, name, run = operation.operation()]() -> QCoro::Task<> {
            started << name;
            co_await run();
        };
    }

    HostSerialQueue queue;
    QStringList started;
};

TEST_F(HostSerialQueueTest, OperationsRunOneAtATimeAndAFailureReachesOnlyItsCaller) {
    PendingOperation first;
    PendingOperation second;
    auto firstStep = step(QStringLiteral("first"), first);
    auto secondStep = step(QStringLiteral("second"), second);
    TaskProbe<> firstRun(queue.run(firstStep));
    TaskProbe<> secondRun(queue.run(secondStep));
    TaskProbe<> idle(queue.waitUntilIdle());

    EXPECT_EQ(started, QStringList{QStringLiteral("first")});
    EXPECT_TRUE(queue.busy());
    first.fail(QStringLiteral("replace-track failed"));
    EXPECT_EQ(firstRun.failure(), QStringLiteral("replace-track failed"));
    EXPECT_EQ(started, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    // The wait for idle covers the second step as well, although the first has already failed.
    EXPECT_FALSE(idle.settled());

    second.complete();
    EXPECT_TRUE(secondRun.succeeded());
    EXPECT_TRUE(idle.succeeded());
    EXPECT_FALSE(queue.busy());
}

TEST_F(HostSerialQueueTest, AfterARestartNewOperationsDoNotWaitForTheOldOnes) {
    PendingOperation old;
    PendingOperation fresh;
    auto oldStep = step(QStringLiteral("old"), old);
    auto freshStep = step(QStringLiteral("fresh"), fresh);
    TaskProbe<> oldRun(queue.run(oldStep));
    queue.restart();
    // The old step is still pending here; the restart alone makes the queue idle.
    EXPECT_FALSE(queue.busy());

    TaskProbe<> freshRun(queue.run(freshStep));
    EXPECT_EQ(started, (QStringList{QStringLiteral("old"), QStringLiteral("fresh")}));
    old.complete();
    EXPECT_TRUE(queue.busy()) << "the old operation does not count against the new chain";
    fresh.complete();
    EXPECT_TRUE(oldRun.succeeded());
    EXPECT_TRUE(freshRun.succeeded());
    EXPECT_FALSE(queue.busy());
}

}  // namespace
}  // namespace lumaris::app
