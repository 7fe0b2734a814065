/*
 * Checks which peer and session a binding accepts as messages arrive under a generation number.
 * Outside a rebind the bound pair decides. beginRebind opens a window for one generation, in which
 * that generation matches nobody until bind names the new peer; bindSession then completes the
 * pair.
 */
#include <gtest/gtest.h>

#include "core/session_peer_binding.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

const QString kHost = QStringLiteral("host-device");
const QString kNewPeer = QStringLiteral("host-device-reconnected");
const QString kSession = QStringLiteral("session-1");

TEST(SessionPeerBinding, AcceptsOnlyTheBoundPeerAndSession) {
    SessionPeerBinding binding(kHost, kSession);
    EXPECT_TRUE(binding.matches(kHost, 1));
    EXPECT_FALSE(binding.matches(QStringLiteral("intruder"), 1));
    EXPECT_FALSE(binding.matches(std::nullopt, 1));
    EXPECT_TRUE(binding.matchesSession(kHost, kSession, 1));
    EXPECT_FALSE(binding.matchesSession(kHost, QStringLiteral("session-0"), 1));
    EXPECT_FALSE(binding.matchesSession(kHost, std::nullopt, 1));

    // A binding may start without a session. It then matches no session until bindSession supplies
    // one, which has to come from the bound peer and must not be empty.
    SessionPeerBinding withoutSession(kHost, std::nullopt);
    EXPECT_FALSE(withoutSession.matchesSession(kHost, kSession, 1));
    EXPECT_FALSE(withoutSession.bindSession(QStringLiteral("intruder"), kSession, 1));
    EXPECT_FALSE(withoutSession.bindSession(kHost, QString(), 1));
    EXPECT_TRUE(withoutSession.bindSession(kHost, kSession, 1));
    EXPECT_TRUE(withoutSession.matchesSession(kHost, kSession, 1));
}

TEST(SessionPeerBinding, ARebindWindowShutsOutTheCurrentGenerationUntilANewPeerIsBound) {
    SessionPeerBinding binding(kHost, kSession);
    // Opening the window drops the session but keeps the old peer, which generation 4 is still
    // compared with below.
    binding.beginRebind(5);
    EXPECT_EQ(binding.sessionId(), std::nullopt);
    EXPECT_FALSE(binding.matches(kHost, 5)) << "nobody matches during the open window";
    EXPECT_TRUE(binding.matches(kHost, 4)) << "older generations still compare with the old peer";
    EXPECT_FALSE(binding.bindSession(kHost, kSession, 5));
    EXPECT_FALSE(binding.adoptFreshAuthenticatedPeer(kNewPeer, kSession));

    // Refused attempts leave the window open: after an empty peer and a wrong generation, the
    // correct bind still succeeds.
    EXPECT_FALSE(binding.bind(QString(), 5));
    EXPECT_FALSE(binding.bind(kNewPeer, 4)) << "the window belongs to generation 5";
    EXPECT_TRUE(binding.bind(kNewPeer, 5));
    EXPECT_EQ(binding.pendingRebindGeneration(), std::nullopt);
    EXPECT_FALSE(binding.bind(kHost, 5)) << "the window is closed";
    EXPECT_TRUE(binding.matches(kNewPeer, 5));
    EXPECT_FALSE(binding.matches(kHost, 5));

    // bind sets only the peer. The session was cleared when the window opened, so it has to be
    // bound again.
    EXPECT_TRUE(binding.bindSession(kNewPeer, QStringLiteral("session-2"), 5));
    EXPECT_TRUE(binding.matchesSession(kNewPeer, QStringLiteral("session-2"), 5));
}

TEST(SessionPeerBinding, AFreshAuthorisationReplacesTheBoundPairOutsideARebind) {
    SessionPeerBinding binding(kHost, kSession);
    EXPECT_FALSE(binding.adoptFreshAuthenticatedPeer(QString(), kSession));
    EXPECT_FALSE(binding.adoptFreshAuthenticatedPeer(kNewPeer, QString()));
    EXPECT_TRUE(binding.adoptFreshAuthenticatedPeer(kNewPeer, QStringLiteral("session-9")));
    EXPECT_EQ(binding.peerId(), kNewPeer);
    // No window is open, so the generation, here 7, plays no part in the match.
    EXPECT_TRUE(binding.matchesSession(kNewPeer, QStringLiteral("session-9"), 7));
}

}  // namespace
}  // namespace lumaris::app
