/*
 * Tests sessions whose setup requests travel through signaling instead of going to the host
 * directly. In the fixture, a second signaling client plays the host: it records each control
 * request and sends back a canned reply, which the viewer's client passes to the session. The last
 * test replaces signaling with a relay function that answers under the wrong sender, and expects
 * the session to reject the reply.
 */
#include <gtest/gtest.h>

#include <QJsonObject>

#include "await_task.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"
#include "session_log_capture.hpp"
#include "signaling_harness.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;

// A viewer and a host at the service double; the host's signaling client answers the relayed
// setup requests as a GameStream host would, and a TLS double listens where a direct request
// would go.
class GameStreamSessionRelayTest : public ::testing::Test {
protected:
    // The order matters: the service must run before the clients connect, and both clients need
    // their ids before endpoint() can be built.
    void SetUp() override {
        ASSERT_TRUE(signaling.start());
        ASSERT_TRUE(tlsHost.start());
        host = signaling.makeService(false, &hostIdentity);
        viewer = signaling.makeService();
        ASSERT_TRUE(signaling.connect(*host));
        ASSERT_TRUE(signaling.connect(*viewer));
        // The wait can end without a result, so the test checks both that one arrived and that the
        // registration succeeded.
        const auto hosted = waitWithin(host->registerHost(QStringLiteral("Host"), {}));
        ASSERT_TRUE(hosted && *hosted);
        ASSERT_TRUE(signaling.registerViewer(*viewer));
        QObject::connect(host.get(), &SignalingService::messageReceived, host.get(), [this](const SignalingMessage& m) {
            // Other signaling messages reach the same handler and must not be counted as relayed
            // requests.
            if (m.type != u"GameStreamControlRequest") return;
            // Recorded before the reply is sent, so by the time the session acts on an answer its
            // request is already in the list.
            relayed.append(m.payload);
            // Server information and launch get full replies; any other path, such as /cancel,
            // gets a bare root element with status 200.
            const QString path = m.payload.value(u"path").toString();
            const QByteArray body = path == u"/serverinfo" ? testing::serverInfoReply()
                                    : path == u"/launch"   ? testing::launchReply()
                                                           : QByteArray("<root status_code=\"200\"/>");
            // Sends the reply to the client that asked and echoes its request and session ids. A
            // failed assertion here leaves only the handler, not the test.
            ASSERT_TRUE(host->sendGameStreamControlResponse(
                m.payload.value(u"from_id").toString(), QString::fromUtf8(body),
                m.payload.value(u"request_id").toString(), m.payload.value(u"session_id").toString(), 200));
        });
        session = std::make_unique<GameStreamSessionNotifier>(
            QStringLiteral("127.0.0.1"), GameStreamSessionServices{signaling.clock, relayThrough(*viewer), true},
            media);
        ASSERT_TRUE(
            session->configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264, GsVideoCodec::H265}));
    }

    // Valid only after SetUp, since it dereferences both client ids. It carries the real pin and
    // port of the TLS double, so a direct request would have somewhere to go and would be counted
    // there. The capability runs out 60 seconds after the fake clock's current time.
    GameStreamAuthenticatedEndpoint endpoint() const {
        return {.certificateSha256 = tlsHost.pin(),
                .controlViaSignaling = true,
                .expiresAtMs = signaling.clock.now().toMSecsSinceEpoch() + 60000,
                .hostClientId = *host->clientId(),
                .hostNvhttpsPort = tlsHost.port(),
                .launchToken = testing::kLaunchToken,
                .signalingSessionId = QStringLiteral("session-1"),
                .viewerClientId = *viewer->clientId()};
    }

    // The declaration order sets the lifetimes: the host client gets a pointer to hostIdentity and
    // the session relays through the viewer, so each is declared before its user and destroyed
    // after it.
    testing::SignalingHarness signaling;
    testing::MemoryPreferenceStore hostIdentity;
    testing::NvHttpTlsDouble tlsHost;
    std::unique_ptr<SignalingService> host;
    std::unique_ptr<SignalingService> viewer;
    std::shared_ptr<testing::RecordingSessionMedia> media = std::make_shared<testing::RecordingSessionMedia>();
    std::unique_ptr<GameStreamSessionNotifier> session;
    QList<QJsonObject> relayed;
};

TEST_F(GameStreamSessionRelayTest, ARelayedSessionLaunchesThroughSignalingAlone) {
    ASSERT_TRUE(session->setAuthenticatedEndpoint(endpoint()));
    const auto streaming = waitWithin(session->connect(testing::connectRequest()));
    ASSERT_EQ(streaming, true) << session->state().errorMessage.value_or(QString()).toStdString();
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(relayed.size(), 2);
    EXPECT_EQ(relayed[0].value(u"path").toString(), QStringLiteral("/serverinfo"));
    EXPECT_EQ(relayed[1].value(u"path").toString(), QStringLiteral("/launch"));
    // Over signaling the query is a JSON object with string values, so the codec arrives as "256"
    // and not as a number.
    const QJsonObject query = relayed[1].value(u"query").toObject();
    EXPECT_EQ(query.value(u"uniqueid").toString(), *viewer->clientId());
    EXPECT_EQ(query.value(u"hostid").toString(), *host->clientId());
    EXPECT_EQ(query.value(u"launch_token").toString(), testing::kLaunchToken);
    EXPECT_EQ(query.value(u"codec").toString(), QStringLiteral("256"));
    EXPECT_EQ(relayed[1].value(u"session_id").toString(), QStringLiteral("session-1"));
    EXPECT_EQ(media->opened->keys.sessionKey, testing::repeatedKey('v'));

    ASSERT_TRUE(waitWithin(session->disconnect()));
    // The end of the disconnect does not show that the host's client has already received the
    // cancel, so the test waits for the third message.
    ASSERT_TRUE(waitUntil([&] { return relayed.size() == 3; }));
    EXPECT_EQ(relayed[2].value(u"path").toString(), QStringLiteral("/cancel"));
    EXPECT_EQ(tlsHost.connections(), 0) << "no TCP connection to the host";
}

TEST(GameStreamSessionRelay, OnlyTheHostsOwnAnswerCounts) {
    testing::FakeClock clock;
    testing::SessionLogCapture log;
    int asked = 0;
    // Stands in for the signaling client and counts how often the session asks.
    GameStreamControlRelay forged = [&asked](QString, std::optional<GameStreamControlQuery>, QString sessionId, QString,
                                             std::chrono::microseconds) {
        ++asked;
        // The session id is passed as a parameter and not captured: the closure is a temporary
        // that is gone after this statement, while parameters are copied into the coroutine's own
        // frame.
        return [](QString session) -> QCoro::Task<std::expected<GameStreamControlResponse, SignalingError>> {
            // The session id, the status 200 and the server information are all in order. Only the
            // sender differs from the endpoint's hostClientId, so the sender must be what fails
            // the reply.
            co_return GameStreamControlResponse{QStringLiteral("intruder"), session, QString(), 200,
                                                QString::fromUtf8(testing::serverInfoReply())};
        }(sessionId);
    };
    auto media = std::make_shared<testing::RecordingSessionMedia>();
    GameStreamSessionNotifier session(QStringLiteral("127.0.0.1"), {clock, forged, false}, media);
    ASSERT_TRUE(session.configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264}));
    // The expiry equals the clock's current time, yet the relay is still asked once, so the
    // failure below does not come from an expired capability.
    ASSERT_TRUE(session.setAuthenticatedEndpoint({.certificateSha256 = QString(64, u'a'),
                                                  .controlViaSignaling = true,
                                                  .expiresAtMs = clock.now().toMSecsSinceEpoch(),
                                                  .hostClientId = testing::kHostId,
                                                  .launchToken = testing::kLaunchToken,
                                                  .signalingSessionId = QStringLiteral("session-1"),
                                                  .viewerClientId = testing::kViewerId}));
    EXPECT_EQ(waitWithin(session.connect(testing::connectRequest())), false);
    // The session neither repeats the request nor goes on to a launch after the mismatch.
    EXPECT_EQ(asked, 1);
    // The state carries the general message, while the log line names the precise cause.
    EXPECT_EQ(session.state().errorMessage, QStringLiteral("Failed to get server info"));
    EXPECT_TRUE(
        log.contains(QStringLiteral("WARN Failed to get server info: GameStream setup response source mismatch")));
}

}  // namespace
}  // namespace lumaris::app
