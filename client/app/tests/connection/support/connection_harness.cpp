/*
 * Composes the viewer side of the connection tests and lets a test play the service towards it.
 * start stores the settings, starts the service double, then builds the signaling client, the
 * manager and the connection service in that order, because the later ones are given the earlier
 * ones. From then on a test pushes messages in through reply and reads back the frames the double
 * recorded for the viewer's client id. Nearly everything here is asynchronous, so the waiting
 * helpers repeat a check through waitUntil instead of assuming that a frame has already arrived.
 */
#include "connection_harness.hpp"

#include <QJsonArray>

#include <algorithm>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "gamestream/gamestream_nvhttp_client.hpp"
#include "signaling/signaling_peer_messages.hpp"

namespace lumaris::app::testing {

ConnectionHarness::~ConnectionHarness() {
    // Held connects are answered while the manager and the signaling client still exist, so
    // nothing that awaits them resumes after those are gone. The rest goes in reverse order of
    // use: the connection service was given the manager, and everything was given the viewer,
    // which therefore goes last.
    startUp.releaseAll();
    connections.reset();
    manager.reset();
    gameStreamSessions_.clear();
    viewer.reset();
}

bool ConnectionHarness::start(const QVariantMap& settings, bool tls) {
    // Settings are stored before the viewer is composed, so its parts find them from their first
    // read.
    for (auto setting = settings.cbegin(); setting != settings.cend(); ++setting) {
        store->setValue(setting.key(), setting.value());
    }
    if (!SignalingHarness::start()) return false;
    viewer = makeService(tls);
    // The viewer is also the context object, so the connection ends with it and the lambda is not
    // called afterwards.
    QObject::connect(viewer.get(), &SignalingService::messageReceived, viewer.get(),
                     [this](const SignalingMessage& message) { received.append(message); });
    // The start-up is chosen here, once: a test that wants its own must set gameStreamStartUp
    // before calling start.
    manager = std::make_unique<ConnectionManagerNotifier>(
        ConnectionManagerParts{.signaling = *viewer,
                               .settings = *this->settings,
                               .clock = clock,
                               .viewerSessions = sessions,
                               .gameStreamStartUp = gameStreamStartUp != nullptr ? *gameStreamStartUp : startUp});
    // The codec callback reads the receiverCodecs member at each call, so a test may change the
    // list after start.
    connections = std::make_unique<ConnectionService>(ConnectionServiceParts{
        .signaling = *viewer,
        .settings = *this->settings,
        .clock = clock,
        .manager = *manager,
        .receiverCodecs = [this]() -> std::expected<QStringList, QString> { return receiverCodecs; },
        .localHostName = QStringLiteral("viewer-host")});
    // The connection service needs the manager to be built, so the manager learns of the service
    // only afterwards.
    manager->bindConnectionService(*connections);
    return true;
}

QString ConnectionHarness::viewerClientId() {
    // The result of the wait is not checked: a viewer that never registers yields an empty id.
    waitUntil([&] { return viewer->clientId().has_value(); });
    return viewer->clientId().value_or(QString());
}

QList<QJsonObject> ConnectionHarness::sent(const QString& type) {
    QList<QJsonObject> payloads;
    for (const QJsonObject& frame : framesOf(viewer->clientId().value_or(QString()))) {
        if (frame.value(u"type").toString() == type) payloads.append(frame.value(u"payload").toObject());
    }
    return payloads;
}

QJsonObject ConnectionHarness::waitForRequest(int index) {
    const QString clientId = viewerClientId();
    // The list is rebuilt on every check because framesOf returns the whole history again; without
    // the clear, one request would be counted several times. Index 0 needs one request, index 1
    // needs two.
    QList<QJsonObject> requests;
    const bool arrived = waitUntil([&] {
        requests.clear();
        for (const QJsonObject& frame : framesOf(clientId)) {
            if (frame.value(u"type").toString() == u"DirectConnectRequest") {
                requests.append(frame.value(u"payload").toObject());
            }
        }
        return requests.size() > index;
    });
    if (!arrived) {
        ADD_FAILURE() << "DirectConnectRequest " << index << " did not arrive";
        return {};
    }
    return requests.at(index);
}

void ConnectionHarness::reply(const QString& type, const QJsonObject& payload) {
    EXPECT_TRUE(service->sendSignaling(viewerClientId(),
                                       {{QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}}));
}

void ConnectionHarness::answerWebRtcRequest(const QString& requestId, const QString& session, bool accepted) {
    // The order matters to the viewer: the service's result names the session, the host's answer
    // decides on it, and an offer follows only an acceptance.
    reply(QStringLiteral("DirectConnectResult"),
          {{"request_id", requestId}, {"success", true}, {"host_client_id", kHost}, {"session_id", session}});
    reply(QStringLiteral("ConnectionResponse"),
          {{"request_id", requestId}, {"accepted", accepted}, {"host_id", kHost}, {"session_id", session}});
    if (accepted) reply(QStringLiteral("SdpOffer"), {{"from_id", kHost}, {"session_id", session}, {"sdp", "v=0"}});
}

void ConnectionHarness::settleViewerFrames() {
    const auto pings = [&] { return sent(QStringLiteral("Ping")).size(); };
    // Earlier pings are counted first, so that only the one sent below can end the wait. Frames
    // arrive in the order they were sent, so once this ping is there, so is everything sent before
    // it.
    const qsizetype before = pings();
    ASSERT_TRUE(viewer->send(buildPingMessage()));
    ASSERT_TRUE(waitUntil([&] { return pings() > before; }));
}

bool ConnectionHarness::waitForReceived(const QString& type, qsizetype count) {
    return waitUntil([&] { return std::ranges::count(received, type, &SignalingMessage::type) >= count; });
}

std::int64_t ConnectionHarness::liveRecoveryEpoch() {
    // The manager can only be asked whether a given epoch is live, so the epochs from 0 to 999 are
    // tried in turn. The -1 after a failure is no valid epoch.
    for (std::int64_t epoch = 0; epoch < 1000; ++epoch) {
        if (manager->isGameStreamRecoveryEpochLive(epoch)) return epoch;
    }
    ADD_FAILURE() << "no live recovery epoch";
    return -1;
}

GameStreamSessionNotifier& ConnectionHarness::gameStreamSession(const QString& hostAddress,
                                                                std::shared_ptr<GameStreamSessionMedia> media) {
    if (!media) media = std::make_shared<IdleSessionMedia>();
    // The harness owns the session, and holding it by pointer keeps the returned reference valid
    // when the vector grows.
    gameStreamSessions_.push_back(std::make_unique<GameStreamSessionNotifier>(
        hostAddress, GameStreamSessionServices{.clock = clock, .relay = relayThrough(*viewer)}, std::move(media)));
    return *gameStreamSessions_.back();
}

QJsonObject ConnectionHarness::endpointRecord(const QString& requestId, const QString& hostClientId,
                                              const QString& sessionId, const QJsonArray& addresses) {
    // The record expires 60000 ms after the harness clock's present time, so a test can make it
    // stale by advancing that clock.
    return {{QStringLiteral("host_client_id"), hostClientId},
            {QStringLiteral("session_id"), sessionId},
            {QStringLiteral("request_id"), requestId},
            {QStringLiteral("addresses"), addresses},
            {QStringLiteral("port"), 47989},
            {QStringLiteral("certificate_sha256"), kDigest},
            {QStringLiteral("launch_token"), kLaunchToken},
            {QStringLiteral("expires_at_ms"), clock.now().toMSecsSinceEpoch() + 60000},
            {QStringLiteral("udp_candidates"), QJsonObject{{QStringLiteral("video"), QJsonArray{}},
                                                           {QStringLiteral("audio"), QJsonArray{}},
                                                           {QStringLiteral("control"), QJsonArray{}}}}};
}

}  // namespace lumaris::app::testing
