/*
 * Exercises the gate that numbers session attempts and keeps cleanups from overlapping. A caller
 * captures a generation and later compares it with the gate's to learn whether it is stale.
 * Cleanups asked for in one generation share a single run, while one from a later generation waits
 * its turn. PendingOperation lets a test decide when a cleanup ends and counts its starts, and
 * TaskProbe records how the caller's task settled.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/session_lifecycle_gate.hpp"
#include "pending_operation.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using testing::PendingOperation;
using testing::TaskProbe;

TEST(SessionLifecycleGate, GenerationsAdvanceUntilClosedAndOlderOnesBecomeStale) {
    SessionLifecycleGate gate;
    EXPECT_EQ(gate.generation(), 0);
    EXPECT_EQ(gate.beginGeneration(), 1);
    // Dereferencing is fine while the gate is open; once it is closed, beginGeneration returns an
    // error instead of a number.
    const std::int64_t captured = *gate.beginGeneration();
    EXPECT_EQ(captured, 2);

    // Closing moves the generation from 2 to 3, which is what makes the captured 2 stale. The
    // second call must leave it at 3.
    gate.close();
    gate.close();
    EXPECT_TRUE(gate.isClosed());
    EXPECT_EQ(gate.generation(), 3) << "closing twice advances once";
    EXPECT_NE(captured, gate.generation()) << "a continuation of the last attempt sees that it is stale";

    const auto refused = gate.beginGeneration();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(message(refused.error()), QStringLiteral("Session lifecycle is closed"));
    EXPECT_EQ(gate.generation(), 3);
}

TEST(SessionLifecycleGate, ConcurrentCleanupsShareTheOneInFlight) {
    SessionLifecycleGate gate;
    PendingOperation first;
    PendingOperation later;
    // The probe's task starts the cleanup at once, so it is already in flight when the second
    // caller arrives.
    TaskProbe<> a(gate.runCleanup(first.operation()));
    TaskProbe<> b(gate.runCleanup(later.operation()));
    EXPECT_EQ(first.starts(), 1);
    EXPECT_EQ(later.starts(), 0) << "the later caller's cleanup is not used";
    EXPECT_TRUE(gate.isCleanupInFlight());

    first.fail(QStringLiteral("peer close failed"));
    EXPECT_EQ(a.failure(), QStringLiteral("peer close failed"));
    EXPECT_EQ(b.failure(), QStringLiteral("peer close failed")) << "every caller sees the failure";
    EXPECT_FALSE(gate.isCleanupInFlight());

    // The operation that was passed over earlier can be used now, since it was never started.
    TaskProbe<> c(gate.runCleanup(later.operation()));
    EXPECT_EQ(later.starts(), 1) << "once settled, the next caller runs its own cleanup";
    later.complete();
    EXPECT_TRUE(c.succeeded());
}

// A cleanup takes what its generation had when it began: one asked for in a later generation
// (a session connected and left meanwhile) runs after it, or the later session is never cleaned.
TEST(SessionLifecycleGate, ACleanupOfALaterGenerationRunsAfterTheOlderOneInsteadOfSharingIt) {
    SessionLifecycleGate gate;
    (void)gate.beginGeneration();
    PendingOperation older;
    PendingOperation later;
    PendingOperation sameGeneration;
    TaskProbe<> a(gate.runCleanup(older.operation()));
    (void)gate.beginGeneration();
    // This request comes from generation 2 while the cleanup of generation 1 still runs, so it is
    // queued, not shared.
    TaskProbe<> b(gate.runCleanup(later.operation()));
    TaskProbe<> c(gate.runCleanup(sameGeneration.operation()));
    EXPECT_EQ(later.starts(), 0) << "not while the older one still runs";

    // Settling the older cleanup, even with a failure, is what starts the waiting one.
    older.fail(QStringLiteral("peer close failed"));
    EXPECT_EQ(a.failure(), QStringLiteral("peer close failed"));
    EXPECT_FALSE(b.settled()) << "the older failure is not the later caller's";
    EXPECT_EQ(later.starts(), 1);
    EXPECT_EQ(sameGeneration.starts(), 0) << "callers of one generation still share its cleanup";
    later.complete();
    EXPECT_TRUE(b.succeeded());
    EXPECT_TRUE(c.succeeded());
    EXPECT_FALSE(gate.isCleanupInFlight());
}

TEST(SessionLifecycleGate, AWaitingCleanupIsDroppedWhenAnotherGenerationBeginsOrTheGateGoes) {
    // Both ways of making a waiting cleanup pointless must end alike: a third generation begins,
    // or the gate is destroyed.
    for (const bool gateGoes : {false, true}) {
        auto gate = std::make_unique<SessionLifecycleGate>();
        PendingOperation older;
        PendingOperation waiting;
        TaskProbe<> a(gate->runCleanup(older.operation()));
        (void)gate->beginGeneration();
        TaskProbe<> b(gate->runCleanup(waiting.operation()));
        if (gateGoes)
            gate.reset();
        else
            (void)gate->beginGeneration();

        // Only now is the waiting request decided. Its caller gets success although its cleanup
        // never ran, so nobody is left hanging.
        older.complete();
        EXPECT_EQ(waiting.starts(), 0) << "what it would take belongs to the next generation";
        EXPECT_TRUE(b.succeeded()) << gateGoes;
    }
}

TEST(SessionLifecycleGate, ACleanupThrowingAtOnceFailsItsCallerWithoutBlockingTheGate) {
    SessionLifecycleGate gate;
    // This operation throws before it ever suspends. The gate must still clear its in-flight mark,
    // or the next caller would share a cleanup that is already over.
    TaskProbe<> thrown(gate.runCleanup([]() -> QCoro::Task<> { throw std::runtime_error("no peer"); }));
    EXPECT_EQ(thrown.failure(), QStringLiteral("no peer"));
    EXPECT_FALSE(gate.isCleanupInFlight());

    PendingOperation next;
    TaskProbe<> runs(gate.runCleanup(next.operation()));
    EXPECT_EQ(next.starts(), 1);
    next.complete();
    EXPECT_TRUE(runs.succeeded());
}

TEST(SessionLifecycleGate, CleanupRunsAfterCloseAndOutlivesTheGate) {
    PendingOperation cleanup;
    auto gate = std::make_unique<SessionLifecycleGate>();
    gate->close();
    TaskProbe<> disposal(gate->runCleanup(cleanup.operation()));
    EXPECT_EQ(cleanup.starts(), 1);
    // The cleanup is still suspended when the gate is destroyed, so finishing it must not touch
    // the gate's members.
    gate.reset();
    cleanup.complete();
    EXPECT_TRUE(disposal.succeeded());
}

}  // namespace
}  // namespace lumaris::app
