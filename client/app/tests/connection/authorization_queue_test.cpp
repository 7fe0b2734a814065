/*
 * Drives the queue that lets one host authorization run at a time, on a clock that moves only when
 * a test advances it. A caller enters with a time limit, an event that gives the wait up and a
 * predicate saying whether it still matters, and gets either a turn or an error. The turn lasts as
 * long as the probe that holds it, so destroying the probe lets the next caller in.
 */
#include <gtest/gtest.h>

#include <optional>

#include "connection/authorization_queue.hpp"
#include "connection_printers.hpp"
#include "fake_clock.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Entry = std::expected<AuthorizationQueue::Turn, ConnectionError>;
using EntryProbe = testing::TaskProbe<Entry>;

class AuthorizationQueueTest : public ::testing::Test {
protected:
    EntryProbe enter(std::chrono::milliseconds timeout = 30s, std::shared_ptr<AsyncEvent> invalidated = {},
                     std::function<bool()> isCurrent = {}) {
        return EntryProbe(queue.enter({timeout, std::move(invalidated), std::move(isCurrent)}));
    }

    testing::FakeClock clock;
    // The queue reads this through the lambda below, so a test can flip it between two entries. It
    // is declared before the queue, as is the clock, so both outlive it.
    bool correlated = true;
    AuthorizationQueue queue{clock, [this] { return correlated; }};
};

TEST_F(AuthorizationQueueTest, ExchangesRunOneAtATimeInOrder) {
    // Optional, so that reset() can end the first turn in the middle of the test.
    std::optional<EntryProbe> first(enter());
    EntryProbe second = enter();
    EntryProbe third = enter();
    ASSERT_TRUE(first->settled() && first->value());
    EXPECT_FALSE(second.settled());
    EXPECT_FALSE(third.settled());

    // Both waiters entered with 30 s; the 4 s spent behind the first leave the second 26 s.
    clock.advance(4s);
    first.reset();
    ASSERT_TRUE(second.settled());
    ASSERT_TRUE(second.value());
    EXPECT_EQ(second.value()->remaining(), 26s) << "the wait counts against the caller's time";
    EXPECT_FALSE(third.settled()) << "the third waits for the second";
}

TEST_F(AuthorizationQueueTest, AWaitThatRunsOutOrIsGivenUpLeavesTheQueueAtOnce) {
    std::optional<EntryProbe> first(enter());
    auto invalidated = std::make_shared<AsyncEvent>();
    EntryProbe timedOut = enter(5s);
    EntryProbe cancelled = enter(30s, invalidated);
    EntryProbe behind = enter();

    clock.advance(5s);
    ASSERT_TRUE(timedOut.settled());
    EXPECT_EQ(timedOut.value().error(), ConnectionError::timeout(QStringLiteral("Connection timeout")));
    invalidated->set();
    ASSERT_TRUE(cancelled.settled());
    EXPECT_EQ(cancelled.value().error(),
              ConnectionError::cancelled(QStringLiteral("Host authorization was cancelled")));
    EXPECT_FALSE(behind.settled());

    first.reset();
    ASSERT_TRUE(behind.settled()) << "those that left hold nobody up";
    EXPECT_TRUE(behind.value());
}

TEST_F(AuthorizationQueueTest, AnObsoleteCallerIsCancelledWhenItsTurnComes) {
    std::optional<EntryProbe> first(enter());
    bool current = true;
    // The predicate captures the flag by reference: it is true on entry and false by the time the
    // first turn ends, so the cancellation shows that it is asked when the turn comes.
    EntryProbe obsolete = enter(30s, {}, [&] { return current; });
    current = false;
    first.reset();
    ASSERT_TRUE(obsolete.settled());
    EXPECT_EQ(obsolete.value().error().message, QStringLiteral("Host authorization was cancelled"));
}

TEST_F(AuthorizationQueueTest, UncorrelatedExchangesStartNineSecondsApart) {
    correlated = false;
    std::optional<EntryProbe> first(enter());
    ASSERT_TRUE(first->settled() && first->value()) << "the first exchange is not paced";
    clock.advance(2s);
    first.reset();

    // The first turn ended at 2 s on the clock and this entry follows at once. Its turn comes at
    // 11 s, so the nine seconds do not run from the start of the first exchange.
    EntryProbe second = enter();
    clock.advance(8999ms);
    EXPECT_FALSE(second.settled());
    clock.advance(1ms);
    ASSERT_TRUE(second.settled());
    ASSERT_TRUE(second.value());
    EXPECT_EQ(second.value()->remaining(), 30s) << "pacing does not count against the caller's time";
}

TEST_F(AuthorizationQueueTest, PacingEndsEarlyWhenGivenUpAndNeverAppliesOnceTheServiceCorrelates) {
    correlated = false;
    (void)enter();
    auto invalidated = std::make_shared<AsyncEvent>();
    // The probe of the entry above was a temporary, so its turn is over already and this caller
    // waits for the pacing alone.
    EntryProbe paced = enter(30s, invalidated);
    clock.advance(1s);
    invalidated->set();
    ASSERT_TRUE(paced.settled());
    EXPECT_EQ(paced.value().error().message, QStringLiteral("Host authorization was cancelled"));

    correlated = true;
    // The clock stands 1 s after the first exchange, well inside the nine seconds, yet the entry
    // settles without moving it.
    EntryProbe correlatedEntry = enter();
    ASSERT_TRUE(correlatedEntry.settled());
    EXPECT_TRUE(correlatedEntry.value());
}

}  // namespace
}  // namespace lumaris::app
