/*
 * Drives direct connect attempts from the request to their end: a GameStream start, a WebRTC
 * session, a refusal, a time-out or a cancellation. A test starts an attempt, reads the request id
 * from what the service double received, then writes replies carrying that id and moves a manual
 * clock where time matters. The outcome is read from the attempt's probe, and the side effects
 * from the messages sent, the held GameStream starts and the session counts. Rows of a table
 * usually share one harness, so they pick their request by index and compare counts with those
 * taken before the row.
 */
#include <QJsonArray>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "closed_port.hpp"
#include "connection_harness.hpp"
#include "connection_printers.hpp"
#include "qt_printers.hpp"
#include "signaling/signaling_server_error.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::kDevice;
using testing::kHost;
using testing::kSession;
using testing::waitUntil;
using ConnectProbe = testing::DirectConnectProbe;

// A refused result carries null for both host and session, so an attempt can take neither from it.
// Passing another session for the same request id lets a test play a conflicting or late grant.
QJsonObject directConnectResult(const QString& requestId, bool success = true, const QString& session = kSession) {
    return {{QStringLiteral("request_id"), requestId},
            {QStringLiteral("success"), success},
            {QStringLiteral("host_client_id"), success ? QJsonValue(kHost) : QJsonValue()},
            {QStringLiteral("session_id"), success ? QJsonValue(session) : QJsonValue()}};
}

// Host and session are filled in even for a rejection, so only the accepted flag tells the two
// answers apart.
QJsonObject connectionResponse(const QString& requestId, bool accepted = true) {
    return {{QStringLiteral("request_id"), requestId},
            {QStringLiteral("accepted"), accepted},
            {QStringLiteral("host_id"), kHost},
            {QStringLiteral("session_id"), kSession}};
}

// Direct connect at the service double, which holds every request so that the test writes the
// replies in the order it wants.
class ConnectionServiceTest : public ::testing::Test {
protected:
    // A fatal failure inside start() also keeps the test body from running, so tests need not
    // check the harness again.
    void SetUp() override { start(); }

    void start(const QVariantMap& settings = {}, bool tls = true) {
        ASSERT_TRUE(harness.start(settings, tls));
        // Has to come before the first connect, or the double could answer a request on its own
        // and the test would lose control of the order.
        harness.service->answerDirectConnects(false);
    }

    // Hands back the attempt while it is still running; it settles only once the test has supplied
    // the replies, the clock time or the cancellation that ends it. The default PIN is the one
    // that later checks expect in the stored credential.
    ConnectProbe connect(std::optional<QString> pin = QStringLiteral("123456"),
                         const QString& codec = QStringLiteral("auto"), DirectConnectOptions options = {}) {
        return ConnectProbe(
            harness.connections->directConnectToDevice(kDevice, std::move(pin), codec, std::move(options)));
    }

    // Waits for the end and gives the host id. An attempt that hangs or fails is reported here and
    // yields nothing, so the caller's comparison fails too instead of reading a value that is not
    // there.
    std::optional<QString> hostOf(const ConnectProbe& probe) {
        EXPECT_TRUE(waitUntil([&] { return probe.settled(); })) << "the attempt did not end";
        if (!probe.settled()) return std::nullopt;
        // The error is read only when the expectation fails, since the streamed text is evaluated
        // in that case alone.
        EXPECT_TRUE(probe.value()) << probe.value().error().message.toStdString();
        return probe.value() ? std::optional(*probe.value()) : std::nullopt;
    }

    // The counterpart for attempts that must fail: success and a hang both give nothing, so
    // comparing with an expected error catches either.
    std::optional<ConnectionError> failureOf(const ConnectProbe& probe) {
        EXPECT_TRUE(waitUntil([&] { return probe.settled(); })) << "the attempt did not end";
        if (!probe.settled() || probe.value()) return std::nullopt;
        return probe.value().error();
    }

    // Searches the whole log of the harness, not just the latest attempt, so a test that repeats
    // attempts must reckon with earlier lines.
    QStringList logged(const QString& text) { return harness.logLines().filter(text); }

    // Lives for one test and is shared by all rows of its table; requests, sent messages and log
    // lines therefore add up from row to row.
    testing::ConnectionHarness harness;
};

TEST_F(ConnectionServiceTest, GameStreamFirstRepliesInEachOrder) {
    QTcpServer host;
    ASSERT_TRUE(host.listen(QHostAddress::LocalHost));
    const quint16 closedPort = testing::closedPort();
    // The closed address stands first, so the open one can be chosen only because it answered and
    // not because of its place in the list.
    const QJsonArray addresses{QStringLiteral("127.0.0.1:%1").arg(closedPort),
                               QStringLiteral("127.0.0.1:%1").arg(host.serverPort())};

    enum class Reply { Result, Endpoint, Response };
    struct Case {
        const char* name;
        std::vector<Reply> order;
        bool gameStream;
    };
    // What matters is whether the endpoint arrives before the host's response. With both result
    // and endpoint in hand, either order leads to GameStream; a response that comes without an
    // endpoint settles the attempt on WebRTC.
    const Case cases[] = {
        {"result, endpoint, response", {Reply::Result, Reply::Endpoint, Reply::Response}, true},
        {"endpoint, result, response", {Reply::Endpoint, Reply::Result, Reply::Response}, true},
        {"result, response, endpoint", {Reply::Result, Reply::Response, Reply::Endpoint}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts and fallbacks of earlier rows stay in the lists, so this row is judged by what it
        // adds.
        const qsizetype started = harness.startUp.held.size();
        const qsizetype fallbacks = harness.sent(QStringLiteral("StartWebRtcFallback")).size();
        const ConnectProbe probe = connect();
        // The pointer difference is the row's index. It is also the index of its request, because
        // each row sends exactly one.
        const QString requestId = harness.waitForRequest(&c - cases).value(u"request_id").toString();
        for (const Reply reply : c.order) {
            if (reply == Reply::Result)
                harness.reply(QStringLiteral("DirectConnectResult"), directConnectResult(requestId));
            if (reply == Reply::Endpoint) {
                harness.reply(QStringLiteral("GameStreamEndpoint"),
                              harness.endpointRecord(requestId, kHost, kSession, addresses));
            }
            if (reply == Reply::Response)
                harness.reply(QStringLiteral("ConnectionResponse"), connectionResponse(requestId));
        }
        if (c.gameStream) {
            // The open address answered; the closed one's probe runs out its two seconds.
            ASSERT_TRUE(waitUntil([&] { return host.hasPendingConnections(); }));
            while (host.hasPendingConnections()) delete host.nextPendingConnection();
            harness.clock.advance(2s);
        }
        EXPECT_EQ(hostOf(probe), kHost);
        harness.settleViewerFrames();
        // Released starts stay in the list, so the size and the last entry can still be examined
        // below.
        harness.startUp.releaseAll();
        if (c.gameStream) {
            ASSERT_EQ(harness.startUp.held.size(), started + 1) << "handed to the manager";
            const DeviceInfo& target = harness.startUp.held.last().context->target();
            EXPECT_EQ(target.localIp, QStringLiteral("127.0.0.1"));
            EXPECT_EQ(target.localPort, host.serverPort()) << "the address that answered";
            EXPECT_EQ(target.hostClientId, kHost);
            EXPECT_EQ(target.gameStreamSignalingSessionId, kSession);
            EXPECT_EQ(target.viewerClientId, harness.viewerClientId());
            EXPECT_EQ(target.gameStreamLaunchToken->toQString(), testing::kLaunchToken);
            EXPECT_EQ(target.gameStreamCertificateSha256, testing::kDigest);
            EXPECT_FALSE(target.gameStreamControlViaSignaling);
            // The PIN and device of this connect travel with the target, so a later fallback can
            // authorise again without asking the user.
            EXPECT_EQ(target.reauthorizationCredential, (HostDevicePinCredential{kDevice, QStringLiteral("123456")}));
            EXPECT_EQ(harness.sent(QStringLiteral("StartWebRtcFallback")).size(), fallbacks);
            EXPECT_EQ(harness.manager->state().phase, ConnectionPhase::GameStreamConnecting);
        } else {
            // The endpoint reached the service after the response had already decided for WebRTC.
            EXPECT_EQ(harness.startUp.held.size(), started) << "a late endpoint starts nothing";
            const auto sent = harness.sent(QStringLiteral("StartWebRtcFallback"));
            ASSERT_EQ(sent.size(), fallbacks + 1);
            EXPECT_EQ(sent.last(), (QJsonObject{{"target_id", kHost},
                                                {"session_id", kSession},
                                                {"reason", "gamestream_endpoint_unavailable"},
                                                {"codec", "auto"}}));
            // The count covers the whole test, so it also shows that the two GameStream rows made
            // no WebRTC session.
            EXPECT_EQ(harness.sessions.of(kHost).connects, 1);
            EXPECT_EQ(harness.manager->state().mode, ConnectionMode::WebRtcP2P);
            EXPECT_EQ(harness.manager->state().phase, ConnectionPhase::WebRtcFallbackConnecting);
        }
    }
}

TEST_F(ConnectionServiceTest, TheRequestCarriesThePinOrNullAndTheCodecForItsPath) {
    // With H264 as the only codec the receiver can decode, a wish for h265 shows the difference
    // between the paths: WebRTC sends auto instead, while a request that may go to GameStream
    // keeps h265.
    harness.receiverCodecs = {QStringLiteral("video/H264")};
    struct Case {
        const char* name;
        const char* connectionMode;
        std::optional<QString> pin;
        QString codec;
        QJsonValue sentPin;
        const char* sentCodec;
        bool gameStreamFirst;
    };
    const Case cases[] = {
        {"no PIN", "auto", std::nullopt, "auto", QJsonValue::Null, "auto", true},
        {"empty PIN, as a reconnect passes it", "auto", QString(), "auto", QJsonValue::Null, "auto", true},
        {"a PIN", "auto", QStringLiteral("123456"), "h264", "123456", "h264", true},
        {"GameStream asks for what it was told", "auto", std::nullopt, "h265", QJsonValue::Null, "h265", true},
        {"WebRTC only names what it can decode", "webrtc", std::nullopt, "h265", QJsonValue::Null, "auto", false},
        {"GameStream only", "gamestream", std::nullopt, "h265", QJsonValue::Null, "h265", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness.settings->setConnectionMode(QString::fromLatin1(c.connectionMode));
        const ConnectProbe probe = connect(c.pin, c.codec);
        const QJsonObject request = harness.waitForRequest(index++);
        EXPECT_EQ(request.value(u"target_device_id").toString(), kDevice);
        // Compared as a JSON value, because a missing field is undefined and would not equal the
        // null that is expected when there is no PIN. An empty PIN must arrive as null as well,
        // not as an empty string.
        EXPECT_EQ(request.value(u"pin"), c.sentPin);
        EXPECT_EQ(request.value(u"codec").toString(), QString::fromLatin1(c.sentCodec));
        EXPECT_EQ(request.value(u"gamestream_first").toBool(), c.gameStreamFirst);
        // Comparing with an explicit false also requires the field to be present; toBool() would
        // give false for a missing one.
        EXPECT_EQ(request.value(u"viewer_uses_local_cursor"), QJsonValue(false));
        // Refusing the request ends this attempt, so the next row changes the connection mode with
        // none in progress.
        harness.reply(QStringLiteral("DirectConnectResult"),
                      directConnectResult(request.value(u"request_id").toString(), false));
        EXPECT_EQ(failureOf(probe), ConnectionError::failed(QStringLiteral("Direct connection failed.")));
    }
}

// Each row first gets an accepted result, which gives the attempt its session. From then on a
// message is judged by whether it names that request, or that session and host.
TEST_F(ConnectionServiceTest, RepliesThatEndTheAttemptAndThoseThatDoNotBelongToIt) {
    struct Case {
        const char* name;
        // Sent after the accepted DirectConnectResult.
        std::function<void(const QString& requestId)> replies;
        ConnectionError error;
    };
    const auto send = [this](const char* type, QJsonObject payload) {
        harness.reply(QString::fromLatin1(type), std::move(payload));
    };
    const auto rejected = [&](const QString& requestId) {
        send("ConnectionResponse", connectionResponse(requestId, false));
    };
    const Case cases[] = {
        {"the host rejects", rejected, ConnectionError::refused(QStringLiteral("Connection rejected by the host."))},
        {"the host's capture is unhealthy",
         [&](const QString&) {
             // The wait is told to the user in whole seconds: 4500 ms becomes 5.
             send("SessionUnavailable", {{"peer_id", kHost},
                                         {"session_id", kSession},
                                         {"reason", "capture_subsystem_unhealthy"},
                                         {"retry_after_ms", 4500}});
         },
         ConnectionError::state(
             QStringLiteral("The host screen capture subsystem is temporarily unavailable. Retry in 5 seconds."))},
        {"an error for the accepted session",
         [&](const QString&) {
             // Carries no request id; session and host together are enough to tie the error to
             // this attempt.
             send("Error", {{"code", "internal_error"}, {"session_id", kSession}, {"host_id", kHost}});
         },
         ConnectionError::failed(safeSignalingServerErrorMessage(QStringLiteral("internal_error")))},
        {"others' replies are ignored",
         [&](const QString& requestId) {
             // Four messages that must leave the attempt running: two name another session, one
             // answers another request, and the last repeats the right request with a different
             // session. Had any of them ended or redirected the attempt, the closing rejection
             // would not be the error that comes out.
             send("Error", {{"code", "internal_error"}, {"session_id", "session-9"}, {"host_id", kHost}});
             send("SessionUnavailable", {{"peer_id", kHost},
                                         {"session_id", "session-9"},
                                         {"reason", "capture_subsystem_unhealthy"},
                                         {"retry_after_ms", 1000}});
             send("ConnectionResponse", connectionResponse(QStringLiteral("another-request"), true));
             // The first grant stands. A second one for the same request with another session is
             // dropped and logged, which the check after the loop counts.
             send("DirectConnectResult", directConnectResult(requestId, true, QStringLiteral("session-9")));
             rejected(requestId);
         },
         ConnectionError::refused(QStringLiteral("Connection rejected by the host."))},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectProbe probe = connect();
        const QString requestId = harness.waitForRequest(index++).value(u"request_id").toString();
        harness.reply(QStringLiteral("DirectConnectResult"), directConnectResult(requestId));
        c.replies(requestId);
        EXPECT_EQ(failureOf(probe), c.error);
    }
    // Only the last row sends a conflicting result, so one line for the whole test means that
    // ordinary results were not reported as conflicts.
    EXPECT_EQ(logged(QStringLiteral("Ignoring conflicting duplicate DirectConnectResult")).size(), 1);
}

// The host answers the client id that sent the request: until the attempt ends, this program's own
// host mode must not reconnect signaling to publish its endpoint.
TEST_F(ConnectionServiceTest, AnAttemptInProgressCountsAsAViewerSessionOfItsSignalingConnection) {
    EXPECT_FALSE(harness.viewer->carriesViewerSession());
    const ConnectProbe probe = connect();
    const QString requestId = harness.waitForRequest().value(u"request_id").toString();
    // True as soon as the request is out, before any reply has named a host or a session.
    EXPECT_TRUE(harness.viewer->carriesViewerSession());
    harness.reply(QStringLiteral("DirectConnectResult"), directConnectResult(requestId, false));
    EXPECT_EQ(failureOf(probe), ConnectionError::failed(QStringLiteral("Direct connection failed.")));
    // A failed attempt must give up its claim as well, or host mode would stay barred from
    // reconnecting.
    EXPECT_FALSE(harness.viewer->carriesViewerSession());
}

// Host mode's registration is also the identity this program connects to other hosts with: a
// connect begun as signaling comes back waits for that registration's answer instead of
// replacing it with a viewer's, which would leave host mode's replay unanswered.
TEST_F(ConnectionServiceTest, AConnectBegunAsSignalingComesBackWaitsForHostModesRegistration) {
    // Host mode registers first, so the service has a registration to replay when signaling
    // returns.
    const auto connected = testing::waitWithin(harness.viewer->connect());
    ASSERT_TRUE(connected && *connected);
    const auto registered = testing::waitWithin(harness.viewer->registerHost(QStringLiteral("studio"), {}));
    ASSERT_TRUE(registered);
    ASSERT_TRUE(*registered) << registered->error().message.toStdString();
    // Taken before the drop, so that only registrations made during the return are counted.
    const qsizetype viewerRegistrations = logged(QStringLiteral("Registering as viewer")).size();
    std::optional<ConnectProbe> probe;
    // Starts the attempt from inside the signal itself, the earliest moment at which a connect can
    // compete with the replayed registration. The check on the probe limits it to one attempt if
    // the state changes again.
    QObject::connect(harness.viewer.get(), &SignalingService::connectionStateChanged, harness.viewer.get(),
                     [&](bool connected) {
                         if (connected && !probe) probe.emplace(connect());
                     });
    ASSERT_EQ(harness.service->dropSignaling(harness.viewerClientId()), 1);
    // The client has to notice the loss before the clock moves, since it cannot begin to reconnect
    // until then.
    ASSERT_TRUE(waitUntil([&] { return !harness.viewer->isConnected(); }));
    harness.clock.advance(5s);

    ASSERT_TRUE(waitUntil([&] { return probe.has_value(); }));
    // A request reaching the service shows that the attempt did go on after waiting and was not
    // merely blocked.
    EXPECT_FALSE(harness.waitForRequest().value(u"request_id").toString().isEmpty());
    // No new viewer registration was made, and the host registration is still remembered, so the
    // attempt used the identity host mode had restored.
    EXPECT_EQ(logged(QStringLiteral("Registering as viewer")).size(), viewerRegistrations);
    EXPECT_TRUE(harness.viewer->remembersHostRegistration());
}

TEST_F(ConnectionServiceTest, OnTheWebRtcPathTheHostsAcceptanceStartsTheSessionBeforeItsOffer) {
    harness.settings->setConnectionMode(QStringLiteral("webrtc"));
    // Host mode listens to every message, so the service caches nothing for lack of a listener.
    QObject::connect(harness.viewer.get(), &SignalingService::messageReceived, harness.viewer.get(),
                     [](const SignalingMessage&) {});
    const ConnectProbe probe = connect();
    const QString requestId = harness.waitForRequest().value(u"request_id").toString();
    harness.reply(QStringLiteral("DirectConnectResult"), directConnectResult(requestId));
    harness.reply(QStringLiteral("ConnectionResponse"), connectionResponse(requestId));
    EXPECT_EQ(hostOf(probe), kHost);
    // Checked before any offer has been sent, so the acceptance alone must have started the
    // session.
    EXPECT_EQ(harness.sessions.of(kHost).connects, 1) << "the viewer's peer is made while the host makes its offer";

    // The session may take the host's messages only later (an earlier one may still be closing):
    // those of the accepted session wait for it, nothing else does.
    harness.reply(QStringLiteral("SdpOffer"), {{"from_id", "someone-else"}, {"session_id", kSession}, {"sdp", "v=0"}});
    harness.reply(QStringLiteral("SdpOffer"), {{"from_id", kHost}, {"session_id", "an-older-session"}, {"sdp", "v=0"}});
    harness.reply(QStringLiteral("SdpOffer"),
                  {{"from_id", kHost}, {"session_id", kSession}, {"connection_id", "files"}, {"sdp", "v=0"}});
    harness.reply(QStringLiteral("SdpOffer"), {{"from_id", kHost}, {"session_id", kSession}, {"sdp", "v=0"}});
    harness.reply(QStringLiteral("IceCandidate"), {{"from_id", kHost}, {"session_id", kSession}, {"candidate", "c"}});
    // The checks below also assert what did not happen, so every frame has to be processed first.
    harness.settleViewerFrames();
    EXPECT_EQ(harness.sessions.of(kHost).connects, 1);
    // This path was WebRTC from the start, so there is nothing to fall back from and no such
    // request may go out.
    EXPECT_TRUE(harness.sent(QStringLiteral("StartWebRtcFallback")).isEmpty());
    // Taking the offers empties the store, as the session does when it is ready for them.
    const auto offers = harness.viewer->consumePendingSdpOffers();
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers[0].payload.value(u"from_id").toString(), kHost);
    EXPECT_FALSE(offers[0].payload.contains(u"connection_id"));
    EXPECT_EQ(harness.viewer->consumePendingIceCandidates().size(), 1);

    // Once the session has taken them it listens itself: nothing more is kept.
    harness.reply(QStringLiteral("IceCandidate"), {{"from_id", kHost}, {"session_id", kSession}, {"candidate", "d"}});
    harness.settleViewerFrames();
    EXPECT_TRUE(harness.viewer->consumePendingIceCandidates().isEmpty());
}

// When time runs out, a granted session must be ended at the host, and without a grant there is
// nothing to end. A grant that comes later is ended only if the attempt was still listening for
// it, which here is the recovery row alone.
TEST_F(ConnectionServiceTest, ATimeOutRetiresExactlyTheAcceptedPair) {
    struct Case {
        const char* name;
        bool accepted;
        bool recoveryOnly;
        // The sessions ended, at the time-out and after a late grant.
        QStringList endedAtTimeOut;
        QStringList endedAfterLateGrant;
    };
    const Case cases[] = {
        {"with an accepted pair", true, false, {kSession}, {}},
        {"without one, listening stops at once", false, false, {}, {}},
        {"recovery without one, listening goes on 12 s", false, true, {}, {QStringLiteral("late")}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting count is captured when the lambda is made, so each call returns all
        // sessions ended since the row began. That is why the second check expects both lists
        // joined.
        const auto ended = [&, before = harness.sent(QStringLiteral("EndSession")).size()] {
            QStringList sessions;
            for (const QJsonObject& end : harness.sent(QStringLiteral("EndSession")).mid(before)) {
                EXPECT_EQ(end.value(u"target_id").toString(), kHost);
                sessions.append(end.value(u"session_id").toString());
            }
            return sessions;
        };
        // Each row begins with a live recovery, so it can be seen which attempts end it and when.
        const std::int64_t epoch = harness.liveRecoveryEpoch();
        DirectConnectOptions options{.timeout = 30s};
        // Only the recovery row passes the epoch on. The other two are ordinary connects, which
        // end the recovery they find.
        if (c.recoveryOnly) {
            options.gameStreamRecoveryEpoch = epoch;
            options.gameStreamRecoveryOnly = true;
        }
        const ConnectProbe probe = connect(QStringLiteral("123456"), QStringLiteral("auto"), std::move(options));
        const QString requestId = harness.waitForRequest(index++).value(u"request_id").toString();
        const QString result = QStringLiteral("DirectConnectResult");
        // Counts the results the viewer has received, which shows that a reply arrived even when
        // nothing visible follows from it.
        const auto results = [&] { return std::ranges::count(harness.received, result, &SignalingMessage::type); };
        if (c.accepted) {
            const auto before = results();
            harness.reply(result, directConnectResult(requestId));
            // The grant must be in before the clock moves, or the time-out would find no accepted
            // pair and the first row would test the same as the second.
            ASSERT_TRUE(harness.waitForReceived(result, before + 1));
        }
        // One millisecond short of the 30 s limit the attempt must still be running; the next
        // millisecond ends it.
        harness.clock.advance(29999ms);
        EXPECT_FALSE(probe.settled());
        EXPECT_EQ(harness.manager->isGameStreamRecoveryEpochLive(epoch), c.recoveryOnly)
            << "an ordinary attempt ends any recovery in progress";
        harness.clock.advance(1ms);
        EXPECT_EQ(failureOf(probe), ConnectionError::timeout(QStringLiteral("Connection timeout")));
        EXPECT_FALSE(harness.manager->isGameStreamRecoveryEpochLive(epoch))
            << "a recovery that timed out ends its epoch";
        harness.settleViewerFrames();
        EXPECT_EQ(ended(), c.endedAtTimeOut);

        // The late grant repeats the request id with a new session. Waiting until it has been
        // received makes an unchanged list mean that it was ignored, not that it was still on its
        // way.
        const auto before = results();
        harness.reply(result, directConnectResult(requestId, true, QStringLiteral("late")));
        ASSERT_TRUE(harness.waitForReceived(result, before + 1));
        harness.settleViewerFrames();
        EXPECT_EQ(ended(), c.endedAtTimeOut + c.endedAfterLateGrant);
    }
}

// Without request correlation the service cannot be trusted to say which request a reply answers,
// so the attempts must not overlap. The second is held back although both were started together.
TEST_F(ConnectionServiceTest, AnUncorrelatingServiceGetsRequestsNineSecondsApart) {
    // The test writes the registration answer itself, because it has to say that correlation is
    // not supported.
    harness.service->answerRegistrations(false);
    // Both attempts are begun before registration is answered, so they wait together and the
    // pacing has to put them in order.
    const ConnectProbe first = connect();
    const ConnectProbe second = connect();
    QString clientId;
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray clients = harness.service->signalingClients();
        if (clients.isEmpty()) return false;
        clientId = clients[0].toObject().value(u"client_id").toString();
        // A frame from the client means its registration has been sent; an answer written earlier
        // could precede the question.
        return !harness.framesOf(clientId).isEmpty();
    })) << "the viewer registers";
    harness.service->sendSignaling(clientId, {{"type", "Registered"},
                                              {"payload", QJsonObject{{"client_id", clientId},
                                                                      {"device_id", "viewer-device"},
                                                                      {"authorization_request_correlation", false}}}});
    const QJsonObject request = harness.waitForRequest(0);
    // A refusal needs no host or session fields to end the attempt.
    harness.reply(QStringLiteral("DirectConnectResult"),
                  {{"request_id", request.value(u"request_id")}, {"success", false}});
    EXPECT_EQ(failureOf(first), ConnectionError::failed(QStringLiteral("Direct connection failed.")));

    // The first attempt is already over, yet the second request must still wait: 8999 ms is too
    // soon, and one more millisecond completes the nine seconds.
    harness.clock.advance(8999ms);
    harness.settleViewerFrames();
    EXPECT_EQ(harness.sent(QStringLiteral("DirectConnectRequest")).size(), 1) << "paced";
    harness.clock.advance(1ms);
    const QJsonObject paced = harness.waitForRequest(1);
    // The held request gets an id of its own, so it cannot be mistaken for a repeat of the first.
    EXPECT_NE(paced.value(u"request_id"), request.value(u"request_id"));
    harness.reply(QStringLiteral("DirectConnectResult"),
                  {{"request_id", paced.value(u"request_id")}, {"success", false}});
    EXPECT_TRUE(failureOf(second));
}

// Giving up fails the attempt at once for the caller, but the host may still grant the request.
// The service keeps listening in the background so that such a session is ended and does not stay
// open at the host.
TEST_F(ConnectionServiceTest, AnAttemptGivenUpListensTwelveSecondsToRetireALateGrant) {
    struct Case {
        const char* name;
        std::chrono::milliseconds lateBy;
        qsizetype endSessions;
    };
    // The two rows sit on either side of the limit: a grant at 11999 ms is still ended, while one
    // at exactly 12 s is no longer heard.
    const Case cases[] = {{"granted within 12 s", 11999ms, 1}, {"granted after 12 s", 12s, 0}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The attempt holds a reference to this flag, so it is declared ahead of the probe and
        // outlives it.
        bool current = true;
        auto invalidated = std::make_shared<AsyncEvent>();
        const qsizetype endsBefore = harness.sent(QStringLiteral("EndSession")).size();
        const ConnectProbe probe =
            connect(QStringLiteral("123456"), QStringLiteral("auto"),
                    {.attemptInvalidated = invalidated, .attemptIsCurrent = [&current] { return current; }});
        const QString requestId = harness.waitForRequest(index++).value(u"request_id").toString();
        // Cleared before the event is set, so that whatever the event wakes already finds the
        // attempt out of date.
        current = false;
        invalidated->set();
        EXPECT_EQ(failureOf(probe), ConnectionError::cancelled(QStringLiteral("Direct connection attempt cancelled")));

        harness.clock.advance(c.lateBy);
        // The previous row's result is still in the list, so the wait below looks for one more
        // than there are now.
        const auto before =
            std::ranges::count(harness.received, QStringLiteral("DirectConnectResult"), &SignalingMessage::type);
        harness.reply(QStringLiteral("DirectConnectResult"),
                      directConnectResult(requestId, true, QStringLiteral("late")));
        ASSERT_TRUE(harness.waitForReceived(QStringLiteral("DirectConnectResult"), before + 1));
        harness.settleViewerFrames();
        const auto ends = harness.sent(QStringLiteral("EndSession")).mid(endsBefore);
        ASSERT_EQ(ends.size(), c.endSessions);
        if (c.endSessions > 0) {
            // The session that is ended is the one named in the late grant, together with the host
            // that granted it.
            EXPECT_EQ(ends[0], (QJsonObject{{"target_id", kHost}, {"session_id", "late"}}));
        }
    }
}

TEST_F(ConnectionServiceTest, ClosingTheServiceWhileRoutesAreProbedHandsNothingOver) {
    // Nothing answers at this port, so the probe stays open until its two seconds are over and the
    // service can be closed in the middle of it.
    const quint16 closedPort = testing::closedPort();
    const ConnectProbe probe = connect();
    const QString requestId = harness.waitForRequest().value(u"request_id").toString();
    harness.reply(QStringLiteral("DirectConnectResult"), directConnectResult(requestId));
    harness.reply(QStringLiteral("GameStreamEndpoint"),
                  harness.endpointRecord(requestId, kHost, kSession, {QStringLiteral("127.0.0.1:%1").arg(closedPort)}));
    // The log line is the sign that probing has begun; closing earlier would test an attempt that
    // is still waiting for replies.
    ASSERT_TRUE(waitUntil([&] { return !logged(QStringLiteral("probing 1 address(es)")).isEmpty(); }));

    // Destroying the service has to settle the running attempt as cancelled, so that whoever
    // awaits it is not left hanging.
    harness.connections.reset();
    EXPECT_EQ(failureOf(probe), ConnectionError::cancelled(QStringLiteral("Direct connection attempt cancelled")));
    // Runs past the end of the probe, so that a continuation that had survived the service would
    // show itself in the checks below.
    harness.clock.advance(2s);
    harness.settleViewerFrames();
    EXPECT_TRUE(harness.startUp.held.isEmpty()) << "no GameStream connect";
    EXPECT_TRUE(harness.sent(QStringLiteral("StartWebRtcFallback")).isEmpty());
    EXPECT_EQ(harness.sessions.of(kHost).connects, 0);
}

// Whether a GameStream endpoint is taken depends on the signaling connection and the settings.
TEST(ConnectionServiceEndpointTest, AnEndpointIsIgnoredOverPlainSignalingOrWithGameStreamOff) {
    // Signaling encryption and settings are fixed when the harness starts, so each row builds its
    // own and absolute counts can be used.
    struct Case {
        const char* name;
        QVariantMap settings;
        bool tls;
        bool gameStreamFirst;
    };
    const Case cases[] = {
        {"plain signaling", {}, false, true},
        {"GameStream switched off", {{QStringLiteral("gameStreamEnabled"), false}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This address would answer, so a missing connection can only mean that the endpoint was
        // not probed.
        QTcpServer host;
        ASSERT_TRUE(host.listen(QHostAddress::LocalHost));
        testing::ConnectionHarness harness;
        ASSERT_TRUE(harness.start(c.settings, c.tls));
        harness.service->answerDirectConnects(false);
        const ConnectProbe probe(
            harness.connections->directConnectToDevice(kDevice, std::nullopt, QStringLiteral("auto")));
        const QJsonObject request = harness.waitForRequest();
        // Over plain signaling the request still asks for GameStream first, and the endpoint is
        // turned down when it arrives. With GameStream switched off it is not asked for in the
        // first place.
        EXPECT_EQ(request.value(u"gamestream_first").toBool(), c.gameStreamFirst);
        const QString requestId = request.value(u"request_id").toString();
        harness.reply(QStringLiteral("DirectConnectResult"), directConnectResult(requestId));
        harness.reply(QStringLiteral("GameStreamEndpoint"),
                      harness.endpointRecord(requestId, kHost, kSession,
                                             {QStringLiteral("127.0.0.1:%1").arg(host.serverPort())}));
        harness.reply(QStringLiteral("ConnectionResponse"), connectionResponse(requestId));
        // A host that was not asked for GameStream goes straight to its offer, so the test sends
        // one in that row only.
        if (!c.gameStreamFirst) {
            harness.reply(QStringLiteral("SdpOffer"), {{"from_id", kHost}, {"session_id", kSession}, {"sdp", "v=0"}});
        }
        ASSERT_TRUE(waitUntil([&] { return probe.settled(); }));
        EXPECT_EQ(probe.value(), kHost);
        harness.settleViewerFrames();
        EXPECT_TRUE(harness.startUp.held.isEmpty()) << "no GameStream connect";
        EXPECT_FALSE(host.hasPendingConnections()) << "no probe";
        // One request to fall back where GameStream had been asked for, none where WebRTC was the
        // path from the beginning. Both rows end with a single WebRTC session.
        EXPECT_EQ(harness.sent(QStringLiteral("StartWebRtcFallback")).size(), c.gameStreamFirst ? 1 : 0);
        EXPECT_EQ(harness.sessions.of(kHost).connects, 1);
    }
}

}  // namespace
}  // namespace lumaris::app
