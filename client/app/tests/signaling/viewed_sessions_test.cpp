/*
 * Feeds accept, leave, loss and recovery events into ViewedSessions and asks holdsAny whether a
 * session is still held. Time is handed in as an argument, so an hour passes without waiting. The
 * first test runs a table in which each row starts from one accepted session; the second checks
 * how the sessions of two hosts combine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "signaling/viewed_sessions.hpp"

// Whether this program still holds a session in which it views another host, as the service's
// messages and the viewer's own end of it tell.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

const QString kHost = QStringLiteral("host-a");
const QString kSession = QStringLiteral("session-1");
// An arbitrary origin: the cases depend only on distances from it.
const Time kStart{1000s};

struct Case {
    std::string name;
    std::function<void(ViewedSessions&)> events;  // after the session was accepted at kStart
    // Handed to holdsAny as the current time. The two rows around the limit fix the boundary: 1 ms
    // before it the session is held, exactly at it no longer.
    Time at;
    bool held;
};

TEST(ViewedSessions, ASessionIsHeldUntilTheViewerLeftItOrItsHostWasLostPastTheRecoveryWindow) {
    const auto lost = [](ViewedSessions& sessions) { sessions.markSignalingLost(kHost, kSession, kStart); };
    const std::vector<Case> cases = {
        {"accepted", [](ViewedSessions&) {}, kStart + 1h, true},
        {"left", [](ViewedSessions& s) { s.markLeft(kHost, kSession); }, kStart, false},
        {"another session of the host left", [](ViewedSessions& s) { s.markLeft(kHost, QStringLiteral("old")); },
         kStart, true},
        {"left, then accepted anew",
         [](ViewedSessions& s) {
             s.markLeft(kHost, kSession);
             s.accept(kHost, QStringLiteral("session-2"));
         },
         kStart, true},
        {"host lost, inside the window", lost, kStart + ViewedSessions::kSignalingRecoveryLimit - 1ms, true},
        {"host lost, past the window", lost, kStart + ViewedSessions::kSignalingRecoveryLimit, false},
        {"host lost twice: the first loss counts",
         [&](ViewedSessions& s) {
             lost(s);
             // Had this later report restarted the window, the session would still be held for
             // another 15 s at the time checked.
             s.markSignalingLost(kHost, kSession, kStart + 15s);
         },
         kStart + ViewedSessions::kSignalingRecoveryLimit, false},
        {"host lost, then its route ready again",
         [&](ViewedSessions& s) {
             lost(s);
             s.markRouteReady(kHost, kSession);
         },
         kStart + 1h, true},
        {"forgotten", [](ViewedSessions& s) { s.forgetSession(kHost, kSession); }, kStart, false},
        {"another session forgotten", [](ViewedSessions& s) { s.forgetSession(kHost, QStringLiteral("old")); }, kStart,
         true},
    };
    for (const Case& c : cases) {
        // A fresh object for each row keeps the events of one from reaching the next.
        ViewedSessions sessions;
        sessions.accept(kHost, kSession);
        c.events(sessions);
        EXPECT_EQ(sessions.holdsAny(c.at), c.held) << c.name;
    }
}

TEST(ViewedSessions, OneHeldSessionAmongLeftOnesIsEnough) {
    ViewedSessions sessions;
    sessions.accept(kHost, kSession);
    sessions.accept(QStringLiteral("host-b"), QStringLiteral("session-b"));
    // The session of host-b is untouched, and it alone keeps holdsAny true.
    sessions.markLeft(kHost, kSession);
    EXPECT_TRUE(sessions.holdsAny(kStart));
    EXPECT_EQ(sessions.sessionIdFor(kHost), kSession) << "left, but still the accepted session until it ends";
    sessions.markLeft(QStringLiteral("host-b"), QStringLiteral("session-b"));
    EXPECT_FALSE(sessions.holdsAny(kStart));
}

}  // namespace
}  // namespace lumaris::app
