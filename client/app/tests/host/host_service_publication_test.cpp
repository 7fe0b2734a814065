#include <gtest/gtest.h>

#include <QJsonArray>

#include "await_task.hpp"
#include "host_service_harness.hpp"
#include "qt_printers.hpp"

// The GameStream endpoint in the host registration while hosting, on a driven clock: withdrawn
// and republished as the native host fails or changes, and GameStream sessions that the native
// host lost ended.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using testing::ScriptedGameStreamHost;
using testing::waitUntil;

const ViewerSignalingKey kSession{QStringLiteral("session-1"), QStringLiteral("viewer-1")};
const QString kViewedHost = QStringLiteral("other-host");
const QString kViewingSession = QStringLiteral("viewing-1");

bool publishes(const QJsonObject& registration) {
    return registration.value(u"gamestream_port") == 47989;
}

class HostServicePublicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.startHosting());
        ASSERT_TRUE(publishes(h.registrations().value(0)));
    }
    void TearDown() override { h.stopHosting(); }

    // Ticks of the monitors until the host was asked for `method` `times` times in all: a tick
    // that finds the previous poll still running is skipped.
    bool pollUntilAsked(const std::string& method, std::size_t times) {
        for (int tick = 0; tick < 10; ++tick) {
            h.tick();
            if (waitUntil([&] { return h.gameStream->count(method) >= times; }, 2s)) return true;
        }
        return false;
    }

    // This program views another host through the same signaling connection.
    bool viewAnotherHost() {
        const QString self = h.signaling->clientId().value_or(QString());
        return h.service->sendSignaling(
                   self,
                   {{"type", "ConnectionResponse"},
                    {"payload",
                     QJsonObject{{"accepted", true}, {"host_id", kViewedHost}, {"session_id", kViewingSession}}}}) &&
               waitUntil([&] { return h.signaling->acceptedSessionIdFor(kViewedHost).has_value(); });
    }

    // The native host fails its endpoint check once and is healthy again after its restart.
    bool failOneSnapshot() {
        h.gameStream->answer("snapshot", ValueMap{{"success", false}, {"error", "listener lost"}});
        if (!pollUntilAsked("snapshot", 1)) return false;
        h.gameStream->answer("snapshot", ScriptedGameStreamHost::validEndpoint());
        return true;
    }

    bool authorizeViewer() {
        const auto granted = testing::waitWithin(h.controller->authorize(kSession.viewerId, false, "host-1"));
        return granted && granted->success;
    }

    testing::HostServiceHarness h;
};

TEST_F(HostServicePublicationTest, AFailedSnapshotWithdrawsTheEndpointThenTheRestartedHostIsRepublished) {
    h.viewers.gameStream = {kSession};
    h.gameStream->answer("snapshot", ValueMap{{"success", false}, {"error", "listener lost"}});
    ASSERT_TRUE(pollUntilAsked("snapshot", 1));
    ASSERT_TRUE(waitUntil([&] { return !h.viewers.retired.isEmpty(); }));
    EXPECT_EQ(h.viewers.retired.value(0),
              std::make_pair(kSession, QStringLiteral("native_gamestream_endpoint_unavailable")));
    EXPECT_TRUE(
        h.hostLog().contains(u"[WARN] [HostService] Native GameStream endpoint is no longer healthy; "
                             "withdrawing the advertised tuple before attempting recovery"));
    h.gameStream->answer("snapshot", ScriptedGameStreamHost::validEndpoint());
    ValueMap restarted = ScriptedGameStreamHost::validEndpoint();
    restarted.set("addresses", ValueList{"192.0.2.2:49989"});
    restarted.set("udp_candidates", ValueMap{{"video", ValueList{"192.0.2.2:49998"}},
                                             {"audio", ValueList{"192.0.2.2:50000"}},
                                             {"control", ValueList{"192.0.2.2:49999"}}});
    h.gameStream->answer("start", restarted);

    // The replay carries no endpoint; once the service took it, the native host is restarted and
    // its endpoint published by another replay.
    ASSERT_TRUE(h.awaitRegistrations(3));
    const auto registrations = h.registrations();
    EXPECT_FALSE(publishes(registrations[1]));
    EXPECT_EQ(registrations[1].value(u"gamestream_addresses"), QJsonArray());
    EXPECT_TRUE(publishes(registrations[2]));
    EXPECT_EQ(registrations[2].value(u"gamestream_addresses"), QJsonArray{"192.0.2.2:49989"});
    EXPECT_EQ(h.gameStream->count("start"), 2u);
    EXPECT_EQ(h.host->gameStreamEndpoint().value_or(CaptureResponse()).addresses, QStringList{"192.0.2.2:49989"});
    EXPECT_TRUE(h.host->isHosting());
}

TEST_F(HostServicePublicationTest, AFailedSnapshotRotatesSignalingOnlyOnceThisProgramsOwnViewerSessionHasEnded) {
    const QString self = h.signaling->clientId().value_or(QString());
    ASSERT_TRUE(viewAnotherHost());
    ASSERT_TRUE(failOneSnapshot());
    // The native host is restarted at once; the connection that carries the viewer session stays.
    ASSERT_TRUE(pollUntilAsked("start", 2));
    for (int tick = 0; tick < 3; ++tick) h.tick();
    EXPECT_EQ(h.registrations().size(), 1) << "signaling was reconnected under the viewer session";
    EXPECT_EQ(h.signaling->clientId(), self);

    // The viewer ends its session: the next poll publishes the restarted host in one rotation.
    h.signaling->endSession(kViewedHost, kViewingSession);
    ASSERT_TRUE(h.awaitRegistrations(2));
    EXPECT_TRUE(publishes(h.registrations().last()));
    EXPECT_EQ(h.gameStream->count("start"), 2u);
}

// A connection this program is setting up to another host (its request sent, the host's answer
// not yet there) holds the rotation back as an accepted session does: the answer comes to this
// connection's client id.
TEST_F(HostServicePublicationTest, AFailedSnapshotRotatesSignalingOnlyOnceThisProgramsConnectToAnotherHostHasEnded) {
    const QString self = h.signaling->clientId().value_or(QString());
    auto connecting = h.signaling->holdViewerSetup();
    ASSERT_TRUE(failOneSnapshot());
    ASSERT_TRUE(pollUntilAsked("start", 2));
    for (int tick = 0; tick < 3; ++tick) h.tick();
    EXPECT_EQ(h.registrations().size(), 1) << "signaling was reconnected under the connect in progress";
    EXPECT_EQ(h.signaling->clientId(), self);

    connecting.reset();
    ASSERT_TRUE(h.awaitRegistrations(2));
    EXPECT_TRUE(publishes(h.registrations().last()));
    EXPECT_EQ(h.gameStream->count("start"), 2u);
}

TEST_F(HostServicePublicationTest, ASessionEndTheServiceNeverAcknowledgesHoldsRecoveryBackNoLonger) {
    h.service->answerEndSessions(false);
    ASSERT_TRUE(viewAnotherHost());
    h.signaling->endSession(kViewedHost, kViewingSession);
    // The record of the end that was sent runs out; the service still names the session accepted.
    h.clock.advance(EndSessionQueue::kLifetime + 1s);
    ASSERT_TRUE(failOneSnapshot());

    // The withdrawal's replay, then the restarted host's, whose commit flushes the expired end.
    ASSERT_TRUE(h.awaitRegistrations(3));
    EXPECT_FALSE(publishes(h.registrations()[1]));
    EXPECT_TRUE(publishes(h.registrations()[2]));
    EXPECT_EQ(h.gameStream->count("start"), 2u);
    EXPECT_EQ(h.signaling->acceptedSessionIdFor(kViewedHost), kViewingSession) << "never acknowledged";
    EXPECT_FALSE(h.signaling->carriesViewerSession());
}

TEST_F(HostServicePublicationTest, AViewedHostSilentPastTheRecoveryWindowHoldsRecoveryBackNoLonger) {
    const QString self = h.signaling->clientId().value_or(QString());
    ASSERT_TRUE(viewAnotherHost());
    // The viewed host's signaling is lost, recoverably, and nothing of it follows.
    ASSERT_TRUE(h.service->sendSignaling(self, {{"type", "PeerDisconnected"},
                                                {"payload", QJsonObject{{"peer_id", kViewedHost},
                                                                        {"session_id", kViewingSession},
                                                                        {"final_disconnect", false},
                                                                        {"recoverable", true},
                                                                        {"reason", "network_lost"}}}}));
    ASSERT_TRUE(waitUntil([&] { return h.viewers.messageTypes.contains(u"PeerDisconnected"); }));
    const auto windowEnds = h.clock.steadyNow() + ViewedSessions::kSignalingRecoveryLimit;
    ASSERT_TRUE(failOneSnapshot());
    ASSERT_TRUE(pollUntilAsked("start", 2));
    // Every monitor tick that still falls inside the window finds the rotation held back. How many
    // fit depends on how many the polls above needed.
    while (h.clock.steadyNow() + HostService::kMonitorPeriod < windowEnds) {
        h.tick();
        EXPECT_FALSE(waitUntil([&] { return h.registrations().size() > 1; }, 500ms))
            << "signaling was reconnected inside the viewer's recovery window";
    }

    h.clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(windowEnds - h.clock.steadyNow()));
    ASSERT_TRUE(h.awaitRegistrations(2));
    EXPECT_TRUE(publishes(h.registrations().last()));
    EXPECT_EQ(h.gameStream->count("start"), 2u);
}

TEST_F(HostServicePublicationTest, ASessionMissingFromTwoSnapshotsInARowIsEnded) {
    ASSERT_TRUE(authorizeViewer());
    h.viewers.gameStream = {kSession};
    const ValueList missing;
    const ValueList present{"viewer-1"};
    const struct {
        ValueList paired;
        bool retired;
    } snapshots[] = {{missing, false}, {present, false}, {missing, false}, {missing, true}};
    std::size_t asked = 0;
    for (const auto& snapshot : snapshots) {
        h.gameStream->answer("session_snapshot", ValueMap{{"success", true}, {"paired_clients", snapshot.paired}});
        ASSERT_TRUE(pollUntilAsked("session_snapshot", ++asked));
        if (snapshot.retired) {
            ASSERT_TRUE(waitUntil([&] { return !h.viewers.retired.isEmpty(); }));
        }
    }
    // The snapshot before the last one was taken in full before the last began.
    ASSERT_EQ(h.viewers.retired.size(), 1);
    EXPECT_EQ(h.viewers.retired[0], std::make_pair(kSession, QStringLiteral("native_gamestream_session_expired")));
}

TEST_F(HostServicePublicationTest, ABlockedSessionSnapshotRetiresNothingAndIsNeverQueuedBehind) {
    ASSERT_TRUE(authorizeViewer());
    h.viewers.gameStream = {kSession};
    h.gameStream->hold("session_snapshot");
    ASSERT_TRUE(pollUntilAsked("session_snapshot", 1));
    const QString warning = QStringLiteral(
        "[WARN] [HostService] Native GameStream session snapshot exceeded 10000ms; retaining slow-but-live sessions "
        "and not queueing another native snapshot behind the blocked command");
    for (int tick = 0; tick < 3; ++tick) h.tick();
    ASSERT_TRUE(waitUntil([&] { return h.hostLog().contains(warning); }));
    EXPECT_EQ(h.hostLog().count(warning), 1);
    EXPECT_EQ(h.gameStream->count("session_snapshot"), 1u);
    EXPECT_TRUE(h.viewers.retired.isEmpty());

    h.gameStream->answer("session_snapshot", ValueMap{{"success", true}, {"paired_clients", ValueList{"viewer-1"}}});
    h.gameStream->release("session_snapshot");
    ASSERT_TRUE(pollUntilAsked("session_snapshot", 2));
    EXPECT_TRUE(h.viewers.retired.isEmpty());
}

TEST_F(HostServicePublicationTest, AReachabilityChangeIsPublishedOnlyOnceTheViewerHasLeft) {
    // A viewer whose native session stays alive.
    ASSERT_TRUE(authorizeViewer());
    h.gameStream->answer("session_snapshot", ValueMap{{"success", true}, {"paired_clients", ValueList{"viewer-1"}}});
    h.viewers.gameStream = {kSession};
    ValueMap moved = ScriptedGameStreamHost::validEndpoint();
    moved.set("addresses", ValueList{"192.0.2.2:48989", "198.51.100.77:47989"});
    moved.set("registration_generation", 2);
    h.gameStream->answer("snapshot", moved);
    ASSERT_TRUE(pollUntilAsked("snapshot", 1));
    ASSERT_TRUE(waitUntil([&] {
        return h.hostLog().contains(
            u"[WARN] [HostService] Native GameStream public reachability changed; "
            "withdrawing the old tuple and rotating signaling when the host is idle");
    }));
    for (int tick = 0; tick < 3; ++tick) h.tick();
    EXPECT_EQ(h.registrations().size(), 1) << "nothing is republished while a viewer is present";

    h.viewers.gameStream.clear();
    ASSERT_TRUE(h.awaitRegistrations(2));
    const QJsonObject republished = h.registrations().last();
    EXPECT_TRUE(publishes(republished));
    EXPECT_EQ(republished.value(u"gamestream_addresses"), (QJsonArray{"192.0.2.2:48989", "198.51.100.77:47989"}));
    EXPECT_EQ(h.gameStream->count("start"), 1u) << "the snapshot's endpoint is published without a restart";
}

TEST_F(HostServicePublicationTest, ARefreshThatCannotRetireTheOldHostRetriesAfterFiveThenTenSeconds) {
    // An endpoint that is withdrawn and owed: the snapshot fails, the native stop keeps failing.
    h.gameStream->answer("stop", ValueMap{{"success", false}, {"error", "stuck"}});
    h.gameStream->answer("snapshot", ValueMap{{"success", false}, {"error", "listener lost"}});
    ASSERT_TRUE(pollUntilAsked("snapshot", 1));
    ASSERT_TRUE(h.awaitRegistrations(2));
    const QString warning =
        QStringLiteral("[WARN] [HostService] GameStream endpoint refresh could not retire the old generation: stuck");
    const auto retries = [&] { return h.hostLog().count(warning); };
    ASSERT_TRUE(waitUntil([&] { return retries() == 1; }));

    // A second at a time, each answer in before the clock moves on: the retries come with the
    // first poll after their delay, and the polls come every 5 s.
    std::vector<std::chrono::seconds> failedAt{0s};
    std::chrono::seconds elapsed{0};
    while (failedAt.size() < 3 && elapsed < 60s) {
        h.clock.advance(1s);
        h.drainPostedEvents();
        ++elapsed;
        if (retries() > static_cast<int>(failedAt.size())) failedAt.push_back(elapsed);
    }
    ASSERT_EQ(failedAt.size(), 3u);
    EXPECT_GE(failedAt[1] - failedAt[0], 5s);
    EXPECT_LT(failedAt[1] - failedAt[0], 10s);
    EXPECT_GE(failedAt[2] - failedAt[1], 10s);
    EXPECT_LT(failedAt[2] - failedAt[1], 15s);
    h.gameStream->answer("stop", ValueMap{{"success", true}});
}

}  // namespace
}  // namespace lumaris::app
