/*
 * Drives the session watchdog with a fake clock, so limits of up to a minute are checked to the
 * millisecond without waiting. Arming or observing an event gives the watchdog a lease for one
 * session and stage; when its deadline passes, the handler given to it receives that lease. The
 * fixture's handler collects expired leases, and the tests compare that list with the lease still
 * held. Calls must name the exact session, and their result tells whether they took effect.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/webrtc_session_watchdog.hpp"
#include "fake_clock.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Stage = WebRtcSessionWatchdogStage;
using testing::FakeClock;

// Holds one session and the leases that expired. The clock is declared before the watchdog built
// on it, so it is also destroyed after it.
class WebRtcSessionWatchdogTest : public ::testing::Test {
protected:
    WebRtcSessionWatchdog::ExpiryHandler recorder() {
        return [this](const WebRtcSessionLease& lease) { expired_.push_back(lease); };
    }

    // Advances to just before `limit` (nothing expires), then to it (the lease expires).
    void expectExpiryAfter(milliseconds limit, Stage stage) {
        // Counted relative to earlier expiries, so a test can call this helper once per stage.
        const std::size_t before = expired_.size();
        clock_.advance(limit - milliseconds(1));
        // A failed ASSERT leaves only this helper, not the calling test. It also keeps back()
        // below from being reached on an empty list.
        ASSERT_EQ(expired_.size(), before) << "expired early";
        clock_.advance(milliseconds(1));
        ASSERT_EQ(expired_.size(), before + 1) << "did not expire at its limit";
        EXPECT_EQ(expired_.back().session, session_);
        EXPECT_EQ(expired_.back().stage, stage);
        EXPECT_EQ(watchdog_.lease(), std::nullopt);
    }

    FakeClock clock_;
    WebRtcSessionWatchdog watchdog_{clock_};
    const WebRtcSessionIdentity session_{QStringLiteral("viewer-1"), QStringLiteral("session-1"), 3,
                                         WebRtcSessionToken::create()};
    std::vector<WebRtcSessionLease> expired_;
};

TEST_F(WebRtcSessionWatchdogTest, EachStageExpiresAfterItsOwnLimit) {
    watchdog_.armStarting(session_, recorder());
    expectExpiryAfter(seconds(60), Stage::Starting);

    watchdog_.armAfterOffer(session_, recorder());
    expectExpiryAfter(seconds(30), Stage::AwaitingAnswer);

    // The answer arrives 29 s into the 30 s limit and starts a fresh 30 s for the next stage. If
    // the old deadline lived on, the session would expire after 1 s.
    watchdog_.armAfterOffer(session_, recorder());
    clock_.advance(seconds(29));
    EXPECT_TRUE(watchdog_.observeAnswer(session_));
    expectExpiryAfter(seconds(30), Stage::AwaitingConnected);

    EXPECT_TRUE(watchdog_.observeConnected(session_, recorder())) << "a connection without a lease arms one";
    expectExpiryAfter(seconds(20), Stage::ConnectedActivity);

    EXPECT_TRUE(watchdog_.observeDisconnected(session_, recorder()));
    expectExpiryAfter(seconds(12), Stage::DisconnectedGrace);
}

TEST_F(WebRtcSessionWatchdogTest, InputActivityKeepsAConnectedSessionAlive) {
    watchdog_.armStarting(session_, recorder());
    EXPECT_FALSE(watchdog_.observeActivity(session_)) << "no activity deadline before the connection";
    EXPECT_TRUE(watchdog_.observeConnected(session_, recorder()));
    // Five rounds of 19 s add up to 95 s, far past the 20 s limit, so each activity must restart
    // the deadline.
    for (int keepalive = 0; keepalive < 5; ++keepalive) {
        clock_.advance(seconds(19));
        EXPECT_TRUE(watchdog_.observeActivity(session_));
    }
    EXPECT_TRUE(expired_.empty());
    expectExpiryAfter(seconds(20), Stage::ConnectedActivity);
}

TEST_F(WebRtcSessionWatchdogTest, EventsInTheWrongStageKeepTheDeadline) {
    watchdog_.armStarting(session_, recorder());
    clock_.advance(seconds(50));
    EXPECT_FALSE(watchdog_.observeAnswer(session_));
    EXPECT_EQ(watchdog_.lease()->stage, Stage::Starting);
    // The refused answer didn't restart the limit: 50 s have passed, so 10 of the 60 remain.
    expectExpiryAfter(seconds(10), Stage::Starting);

    // The starting lease has expired by now, so the disconnect arms the grace without one. The
    // second disconnect 10 s later leaves 2 of its 12 s.
    EXPECT_TRUE(watchdog_.observeDisconnected(session_, recorder()));
    clock_.advance(seconds(10));
    EXPECT_FALSE(watchdog_.observeDisconnected(session_, recorder())) << "the grace is never extended";
    expectExpiryAfter(seconds(2), Stage::DisconnectedGrace);
}

TEST_F(WebRtcSessionWatchdogTest, CallsNamingAnotherSessionAreIgnored) {
    watchdog_.armAfterOffer(session_, recorder());
    // Each identity differs from the session in a single part, which shows that viewer, session,
    // generation and token are all compared.
    const WebRtcSessionIdentity others[] = {
        {QStringLiteral("viewer-2"), session_.sessionId, session_.generation, session_.token},
        {session_.viewerId, QStringLiteral("session-2"), session_.generation, session_.token},
        {session_.viewerId, session_.sessionId, session_.generation + 1, session_.token},
        {session_.viewerId, session_.sessionId, session_.generation, WebRtcSessionToken::create()},
    };
    for (const WebRtcSessionIdentity& other : others) {
        SCOPED_TRACE((other.viewerId + QLatin1Char('/') + other.sessionId).toStdString());
        EXPECT_FALSE(watchdog_.observeAnswer(other));
        EXPECT_FALSE(watchdog_.observeConnected(other, recorder()));
        EXPECT_FALSE(watchdog_.observeDisconnected(other, recorder()));
        EXPECT_FALSE(watchdog_.cancelExact(other));
    }
    EXPECT_EQ(watchdog_.lease()->stage, Stage::AwaitingAnswer);
    expectExpiryAfter(seconds(30), Stage::AwaitingAnswer);
}

TEST_F(WebRtcSessionWatchdogTest, AReplacedOrCancelledDeadlineCallsNoHandler) {
    int staleCalls = 0;
    auto stale = [&](const WebRtcSessionLease&) { ++staleCalls; };

    watchdog_.armStarting(session_, stale);
    EXPECT_TRUE(watchdog_.cancelExact(session_));
    clock_.advance(seconds(61));

    // The first deadline would fall at 60 s but is replaced at 59 s. Advancing 2 s passes it while
    // the new 30 s limit still runs, so only a leftover timer could call the stale handler.
    watchdog_.armStarting(session_, stale);
    clock_.advance(seconds(59));
    watchdog_.armAfterOffer(session_, recorder());
    clock_.advance(seconds(2));
    EXPECT_EQ(staleCalls, 0);

    watchdog_.cancel();
    clock_.advance(seconds(60));
    EXPECT_EQ(staleCalls, 0);
    EXPECT_TRUE(expired_.empty());
    // Cancelled deadlines must also give back their timers, not merely ignore them when they fire.
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(WebRtcSessionWatchdogTest, AnExpiryHandlerMayArmTheWatchdogAgain) {
    const WebRtcSessionIdentity restarted{session_.viewerId, QStringLiteral("session-2"), session_.generation + 1,
                                          WebRtcSessionToken::create()};
    // The handler arms a new lease from within the expiry. This works only if the watchdog doesn't
    // clear its lease after the handler returns, as that would drop the new one.
    watchdog_.armAfterOffer(session_, [&](const WebRtcSessionLease&) { watchdog_.armStarting(restarted, recorder()); });
    clock_.advance(seconds(30));
    ASSERT_TRUE(watchdog_.lease().has_value());
    EXPECT_EQ(watchdog_.lease()->session, restarted);
    clock_.advance(seconds(60));
    ASSERT_EQ(expired_.size(), 1u);
    EXPECT_EQ(expired_.front().session, restarted);
}

}  // namespace
}  // namespace lumaris::app
