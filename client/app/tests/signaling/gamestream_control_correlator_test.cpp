/*
 * Checks the table that matches GameStream control answers to waiting requests by id, sender and
 * session. The fixture registers requests and wraps each wait in a probe, and the tests then end
 * them by answer, failure, time limit or closing. Time moves only through the fake clock, so
 * limits are checked to the millisecond.
 */
#include "signaling/gamestream_control_correlator.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Probe = testing::TaskProbe<GameStreamControlOutcome>;

class GameStreamControlCorrelatorTest : public ::testing::Test {
protected:
    // Returns null when registration is refused and leaves the reason in lastError_, which a later
    // success does not reset.
    std::unique_ptr<Probe> request(const QString& id, std::chrono::milliseconds limit = 5s) {
        auto registered = correlator_.registerRequest(id, "host", "session", limit);
        if (!registered) {
            lastError_ = registered.error().message;
            return nullptr;
        }
        return std::make_unique<Probe>(AsyncResult<GameStreamControlOutcome>::wait(*registered));
    }

    static GameStreamControlResponse answer(const QString& id, QString from = "host", QString session = "session") {
        return {std::move(from), std::move(session), id, 200, "<root/>"};
    }

    // The correlator is built from the clock, so the clock must be declared before it and is
    // destroyed after it.
    testing::FakeClock clock_;
    GameStreamControlCorrelator correlator_{clock_};
    QString lastError_;
};

TEST_F(GameStreamControlCorrelatorTest, AtMostSixteenRequestsWait) {
    std::vector<std::unique_ptr<Probe>> pending;
    for (int i = 0; i < 16; ++i) pending.push_back(request(QString::number(i)));
    EXPECT_EQ(request("16"), nullptr);
    EXPECT_EQ(lastError_, QStringLiteral("Too many pending GameStream control requests"));
    EXPECT_EQ(request("3"), nullptr);

    EXPECT_TRUE(correlator_.complete(answer("3")));
    ASSERT_TRUE(pending[3]->succeeded());
    EXPECT_EQ(pending[3]->value()->body, QStringLiteral("<root/>"));
    const auto accepted = request("16");
    ASSERT_NE(accepted, nullptr);
    // One request was answered and one added, so 16 wait again. The duplicate error shows that a
    // repeated id is reported even when the table is full.
    EXPECT_EQ(request("5"), nullptr);
    EXPECT_EQ(lastError_, QStringLiteral("Duplicate GameStream control request id"));
    correlator_.failAll(SignalingError::state("gone"));
}

TEST_F(GameStreamControlCorrelatorTest, AnAnswerFromAnotherSenderOrSessionLeavesTheRequestWaiting) {
    const auto pending = request("r", 2s);
    // Each of these answers differs from the waiting request in one field: sender, session, then
    // id.
    EXPECT_FALSE(correlator_.complete(answer("r", "intruder")));
    EXPECT_FALSE(correlator_.complete(answer("r", "host", "other-session")));
    EXPECT_FALSE(correlator_.complete(answer("unknown")));
    EXPECT_FALSE(pending->settled());

    // The request is still waiting at 1999 ms and ends at exactly 2000 ms.
    clock_.advance(1999ms);
    EXPECT_FALSE(pending->settled());
    clock_.advance(1ms);
    ASSERT_TRUE(pending->settled());
    EXPECT_EQ(pending->value().error(), SignalingError::timeout("GameStream control request timed out", 2s));
    // A late answer finds nothing.
    EXPECT_FALSE(correlator_.complete(answer("r")));
    EXPECT_EQ(correlator_.pendingCount(), 0U);
}

TEST_F(GameStreamControlCorrelatorTest, FailuresEndTheirRequestsAndClosingEndsThemAll) {
    const auto failed = request("a");
    const auto first = request("b");
    const auto second = request("c");
    EXPECT_TRUE(correlator_.fail("a", SignalingError::notConnected()));
    // The first failure removed the request, so a second one finds nothing to end.
    EXPECT_FALSE(correlator_.fail("a", SignalingError::notConnected()));
    EXPECT_EQ(failed->value().error().message, QStringLiteral("Not connected to signaling server"));

    correlator_.close();
    for (const auto* probe : {first.get(), second.get()}) {
        EXPECT_EQ(probe->value().error().message, QStringLiteral("GameStream control correlator is closed"));
    }
    EXPECT_EQ(request("d"), nullptr);
    EXPECT_EQ(lastError_, QStringLiteral("GameStream control correlator is closed"));
    clock_.advance(10s);
    EXPECT_EQ(clock_.pendingTimers(), 0U);
}

}  // namespace
}  // namespace lumaris::app
