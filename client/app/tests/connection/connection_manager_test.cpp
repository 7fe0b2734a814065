/*
 * Takes the connection manager through whole connection lives: connect, loss of signaling,
 * recovery, fallback to WebRTC, monitor switch and disconnect. The service double records the
 * frames the viewer sends and the test answers them, while GameStream start-ups are held in a list
 * until a test commits them or makes them fall back. Frames really travel, so tests wait for them;
 * time-outs and pauses run on a fake clock that the tests advance. Most timing checks stop 1 ms
 * short of a limit and then step onto it. Requests and held start-ups are numbered from the start
 * of a test, so later steps use higher indexes.
 */
#include <QJsonArray>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "connection_harness.hpp"
#include "connection_printers.hpp"
#include "drive_clock.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::kDevice;
using testing::kHost;
using testing::kSession;
using testing::waitUntil;
using ManagerConnectProbe = testing::TaskProbe<bool>;
using Mode = ConnectionMode;
using Phase = ConnectionPhase;

// A GameStream session whose setup requests a host answers at once: "/monitors" with two
// monitors, the one asked for (else the first) selected. It keeps the monitor indexes asked for.
class MonitorHostSession {
public:
    MonitorHostSession(Clock& clock, const QString& sessionId)
        : session(QStringLiteral("192.168.1.20"), GameStreamSessionServices{.clock = clock, .relay = relay()},
                  std::make_shared<testing::IdleSessionMedia>()) {
        // The endpoint stays valid for 60 s on the fake clock. Its session id must be that of the
        // connection the test sets up, which is why the recovered stream gets a second object of
        // this class with the fresh id.
        EXPECT_TRUE(session.setAuthenticatedEndpoint({.certificateSha256 = testing::kDigest,
                                                      .controlViaSignaling = true,
                                                      .expiresAtMs = clock.now().toMSecsSinceEpoch() + 60000,
                                                      .hostClientId = kHost,
                                                      .launchToken = testing::kLaunchToken,
                                                      .signalingSessionId = sessionId,
                                                      .viewerClientId = QStringLiteral("viewer-1")}));
    }

    // Before the session, whose relay writes into it.
    std::shared_ptr<QStringList> selections = std::make_shared<QStringList>();
    GameStreamSessionNotifier session;

private:
    GameStreamControlRelay relay() {
        // The lambda holds its own copy of the shared pointer instead of `this`, so the list it
        // writes to lives as long as the relay does.
        return [selections = selections](
                   QString path, std::optional<GameStreamControlQuery> query, QString session, QString,
                   std::chrono::microseconds) -> QCoro::Task<std::expected<GameStreamControlResponse, SignalingError>> {
            QString index = QStringLiteral("0");
            for (const auto& [key, value] : query.value_or(GameStreamControlQuery{})) {
                // Records the index asked for and keeps it for the answer in one step. A request
                // without an index leaves the list alone and is answered with monitor 0.
                if (key == u"index") selections->append(index = value);
            }
            const QString body =
                path == u"/monitors"
                    ? QStringLiteral(R"(<root status_code="200"><monitors count="2" index="%1"/></root>)").arg(index)
                    : QStringLiteral("<root/>");
            co_return GameStreamControlResponse{kHost, session, QStringLiteral("r"), 200, body};
        };
    }
};

// The connection manager of a viewer at the service double, whose direct connects the test
// answers; the GameStream start-up is scripted.
class ConnectionManagerTest : public ::testing::Test {
protected:
    // With automatic answers off, a direct connect stays open until a test replies, which lets it
    // look at the state in between. The viewer must be connected and registered before the manager
    // can reach a host through the service.
    void SetUp() override {
        ASSERT_TRUE(harness.start());
        harness.service->answerDirectConnects(false);
        ASSERT_TRUE(harness.connect(*harness.viewer));
        ASSERT_TRUE(harness.registerViewer(*harness.viewer));
    }

    ConnectionManagerNotifier& manager() { return *harness.manager; }
    const ConnectionState& state() { return harness.manager->state(); }

    // The PIN is what later reconnects of the session send again. Passing nullopt describes a host
    // that was reached without one.
    static DeviceInfo gameStreamTarget(std::optional<QString> pin = QStringLiteral("123456")) {
        return {.deviceId = kDevice,
                .codec = QStringLiteral("auto"),
                .hostClientId = kHost,
                .localIp = QStringLiteral("192.168.1.20"),
                .localPort = 47989,
                .gameStreamHostId = kHost,
                .gameStreamSignalingSessionId = kSession,
                .reconnectPin = std::move(pin)};
    }

    // A GameStream connect whose start-up commits a session with the companion of the host.
    ManagerConnectProbe connectGameStream(DeviceInfo target = gameStreamTarget()) {
        ManagerConnectProbe probe(manager().connect(std::move(target), Mode::GameStreamDirect));
        // Commits the newest held start-up, so the helper can be used again later in a test. It
        // counts on connect() having reached the start-up before it returns; with nothing held the
        // index would be -1.
        harness.startUp.commit(harness.startUp.held.size() - 1, harness.gameStreamSession(), rates,
                               &harness.sessions.of(QStringLiteral("companion")));
        return probe;
    }

    // Counts the requests of the whole test so far, not those of the current step.
    qsizetype requests() { return harness.sent(QStringLiteral("DirectConnectRequest")).size(); }

    // Waits until the request with this zero-based index has been sent, then fails it. The reply
    // repeats the request's own id, which ties the answer to that attempt.
    void failRequest(int index) {
        const QJsonObject request = harness.waitForRequest(index);
        harness.reply(QStringLiteral("DirectConnectResult"),
                      {{"request_id", request.value(u"request_id")}, {"success", false}});
    }

    QStringList logged(const QString& text) { return harness.logLines().filter(text); }

    testing::ConnectionHarness harness;
    testing::FixedRateFigures rates;
};

// Walks through the full loss of signaling: 12 s in which the session is kept, then three direct
// connects with growing pauses, then one reported failure.
TEST_F(ConnectionManagerTest, ASignalingLossKeepsTheSessionForTheGraceThenReconnectsThreeTimes) {
    rates.figures = {.currentBitrateKbps = 8000, .currentFps = 50, .targetBitrateKbps = 20000, .targetFps = 60};
    const ManagerConnectProbe connected = connectGameStream();
    ASSERT_TRUE(connected.settled() && connected.value());
    ASSERT_EQ(state().phase, Phase::GameStreamConnected);

    // A recovery starts for the exact pair of host and session in use; another host or an empty
    // session id is turned down and changes nothing.
    EXPECT_FALSE(manager().beginGameStreamSignalingRecovery(QStringLiteral("another-host"), kSession));
    EXPECT_FALSE(manager().beginGameStreamSignalingRecovery(kHost, QString()));
    EXPECT_TRUE(manager().beginGameStreamSignalingRecovery(kHost, kSession));
    EXPECT_EQ(state().phase, Phase::GameStreamSignalingRecovering);
    EXPECT_TRUE(state().isConnected) << "the UDP media stays";
    EXPECT_TRUE(manager().managesSession(kHost));
    // 11 s, 999 ms and 1 ms make up the 12 s. The second call, at 11 s, is accepted but joins the
    // running window; had it restarted it, the window would end at 23 s.
    harness.clock.advance(11s);
    EXPECT_TRUE(manager().beginGameStreamSignalingRecovery(kHost, kSession)) << "the same window";
    harness.clock.advance(999ms);
    EXPECT_EQ(state().phase, Phase::GameStreamSignalingRecovering) << "the window was not restarted";
    // Frames take real time to arrive, so before checking that something was not sent the test
    // lets those under way settle. Without this the check could pass too early.
    harness.settleViewerFrames();
    EXPECT_TRUE(harness.sent(QStringLiteral("EndSession")).isEmpty());

    harness.clock.advance(1ms);
    EXPECT_EQ(state().phase, Phase::Idle);
    // The first attempt follows the end of the window without a pause. It asks for GameStream
    // first and repeats the PIN of the session that was lost.
    const QJsonObject first = harness.waitForRequest(0);
    EXPECT_EQ(first.value(u"gamestream_first"), QJsonValue(true));
    EXPECT_EQ(first.value(u"pin"), QJsonValue(QStringLiteral("123456")));
    EXPECT_EQ(first.value(u"codec"), QJsonValue(QStringLiteral("auto"))) << "no media codec: the preferred one";
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")),
              (QList<QJsonObject>{{{"target_id", kHost}, {"session_id", kSession}}}))
        << "the retired pair, exactly";

    // Attempts 2 and 3 wait 1 s and 2 s.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        failRequest(attempt - 1);
        // The failure must have reached the viewer before the clock moves, or the advance would
        // pass before the pause has begun. In the first round request 0 fails and request 1
        // follows after 1 s; in the second, request 1 fails and request 2 follows after 2 s.
        ASSERT_TRUE(harness.waitForReceived(QStringLiteral("DirectConnectResult"), attempt));
        harness.clock.advance(std::chrono::seconds(attempt) - 1ms);
        harness.settleViewerFrames();
        EXPECT_EQ(requests(), attempt) << "attempt " << attempt + 1 << " waits";
        EXPECT_TRUE(state().reconnecting) << "between two attempts";
        harness.clock.advance(1ms);
        harness.waitForRequest(attempt);
    }
    failRequest(2);
    // The failure is reported after the third attempt, once, to the companion session the stream
    // was committed with.
    ASSERT_TRUE(waitUntil([&] { return harness.sessions.of(QStringLiteral("companion")).recoveryFailures == 1; }));
    EXPECT_EQ(logged(QStringLiteral("Bounded GameStream recovery failed: Direct connection failed.")).size(), 1);
    harness.clock.advance(10s);
    harness.settleViewerFrames();
    EXPECT_EQ(requests(), 3) << "three attempts at most";
}

// An attempt of the bounded reconnect is a direct connect of 20 s at most, which runs out while
// the host's signaling is still away: the next attempt follows after the schedule's wait, and the
// last one's failure is reported.
TEST_F(ConnectionManagerTest, ReconnectAttemptsThatRunOutOfTimeAreFollowedByTheNextThenReported) {
    const ManagerConnectProbe connected = connectGameStream();
    ASSERT_TRUE(connected.settled() && connected.value());
    const testing::ViewerSessionDouble& companion = harness.sessions.of(QStringLiteral("companion"));
    ASSERT_TRUE(manager().beginGameStreamSignalingRecovery(kHost, kSession));
    harness.clock.advance(ConnectionManagerNotifier::kSignalingRecoveryGrace);
    (void)harness.waitForRequest(0);
    EXPECT_TRUE(state().reconnecting);
    for (int attempt = 1; attempt < ConnectionManagerNotifier::kSignalingReconnectAttempts; ++attempt) {
        // No reply is sent this time: the attempt ends because its own time limit passes.
        harness.clock.advance(ConnectionManagerNotifier::kSignalingReconnectTimeout);
        const auto timedOut = harness.clock.steadyNow();
        ASSERT_TRUE(testing::driveFor(
            harness.clock, [&] { return requests() > attempt; }, 5s))
            << "no attempt " << attempt + 1 << " after a time-out\n"
            << harness.logLines().join(u'\n').toStdString();
        // driveFor moves the clock itself until the next request appears, so the pause is checked
        // from below: at least 1 s after the first time-out and 2 s after the second. The 5 s it
        // is given leave room for both.
        EXPECT_GE(harness.clock.steadyNow() - timedOut, std::chrono::seconds(attempt));
        EXPECT_EQ(companion.recoveryFailures, 0);
    }
    // The loop covers the attempts that have a successor; this time-out belongs to the last one,
    // and the failure is reported instead of a further request.
    harness.clock.advance(ConnectionManagerNotifier::kSignalingReconnectTimeout);
    ASSERT_TRUE(waitUntil([&] { return companion.recoveryFailures == 1; })) << "the failure was not reported";
    EXPECT_EQ(logged(QStringLiteral("Bounded GameStream recovery failed: Connection timeout")).size(), 1);
    EXPECT_FALSE(state().reconnecting) << "the failure shows instead";
    harness.clock.advance(10s);
    harness.settleViewerFrames();
    EXPECT_EQ(requests(), ConnectionManagerNotifier::kSignalingReconnectAttempts);
}

// A recovery launches a fresh stream, which shows the host's default monitor: once it commits,
// the monitor chosen before is chosen again.
TEST_F(ConnectionManagerTest, ARecoveredStreamIsToldTheMonitorChosenBefore) {
    // With a fixed size such as 1080p the monitor is changed on the running stream by a control
    // request. The tests with the size "Native" further down need a new stream for that.
    harness.settings->setStreamQuality(8000, 60, QStringLiteral("1080p"));
    MonitorHostSession first(harness.clock, kSession);
    ManagerConnectProbe connected(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    harness.startUp.commit(0, first.session, rates, &harness.sessions.of(QStringLiteral("companion")));
    ASSERT_TRUE(connected.settled() && connected.value());
    // Choosing monitor 1 sends its index to the host and, once the host has confirmed it, gives
    // the recovery something to restore.
    const testing::TaskProbe<std::optional<GsMonitorControlResult>> chosen(manager().gameStreamMonitorControl(1));
    ASSERT_TRUE(waitUntil([&] { return chosen.settled(); }));
    ASSERT_TRUE(chosen.value().has_value());
    EXPECT_EQ(*first.selections, QStringList{QStringLiteral("1")});

    // A listener on a free loopback port, so that the address in the endpoint record below accepts
    // connections.
    QTcpServer host;
    ASSERT_TRUE(host.listen(QHostAddress::LocalHost));
    ASSERT_TRUE(manager().beginGameStreamSignalingRecovery(kHost, kSession));
    harness.clock.advance(ConnectionManagerNotifier::kSignalingRecoveryGrace);
    // The result and the endpoint that follow both carry this id. The first accepts the request
    // and names the new session, the second brings what is needed to launch the stream.
    const QString requestId = harness.waitForRequest(0).value(u"request_id").toString();
    const QString fresh = QStringLiteral("session-2");
    harness.reply(QStringLiteral("DirectConnectResult"),
                  {{"request_id", requestId}, {"success", true}, {"host_client_id", kHost}, {"session_id", fresh}});
    harness.reply(
        QStringLiteral("GameStreamEndpoint"),
        harness.endpointRecord(requestId, kHost, fresh, {QStringLiteral("127.0.0.1:%1").arg(host.serverPort())}));
    // Start-up 0 was the original connect; the second one held is the launch of the recovery.
    ASSERT_TRUE(waitUntil([&] { return harness.startUp.held.size() == 2; })) << "no recovery launch";

    // A new object with an empty list, so the index found in it can only have been sent to the
    // recovered stream. Nothing in the test chooses the monitor a second time. Comparing the whole
    // list also rules out a repeated request.
    MonitorHostSession second(harness.clock, fresh);
    harness.startUp.commit(1, second.session, rates, &harness.sessions.of(QStringLiteral("companion")));
    EXPECT_TRUE(waitUntil([&] { return *second.selections == QStringList{QStringLiteral("1")}; }))
        << "the new stream was asked for " << second.selections->join(u',').toStdString();
    EXPECT_EQ(logged(QStringLiteral("Fresh authenticated GameStream recovery committed; codec, confirmed quality "
                                    "floor, target ceiling and monitor selection restored"))
                  .size(),
              1);
    // The sessions go with this test; the connection lets go of them first.
    EXPECT_TRUE(testing::waitWithin(manager().disconnect()));
}

// Runs both windows through one manager. Each round ends with a disconnect, which leaves the
// manager idle for the next one.
TEST_F(ConnectionManagerTest, TheGraceIsTwelveSecondsOrTwentyWhenTheServiceKeepsTheSession) {
    struct Case {
        const char* name;
        bool serverManaged;
        std::chrono::seconds grace;
    };
    const Case cases[] = {{"own grace", false, 12s}, {"server-managed grace", true, 20s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ManagerConnectProbe connected = connectGameStream();
        ASSERT_EQ(state().phase, Phase::GameStreamConnected);
        // The companion double is shared by both rounds, so the count is compared with its value
        // at the start of the round and not with zero.
        const int failures = harness.sessions.of(QStringLiteral("companion")).recoveryFailures;
        ASSERT_TRUE(
            manager().beginGameStreamSignalingRecovery(kHost, kSession, {.serverManagedGrace = c.serverManaged}));
        // One millisecond before the limit the session is still being recovered. The next step
        // ends the window, and a reconnect request goes out; each round sends one, so the round's
        // index is also the request's.
        harness.clock.advance(c.grace - 1ms);
        EXPECT_EQ(state().phase, Phase::GameStreamSignalingRecovering);
        harness.clock.advance(1ms);
        EXPECT_EQ(state().phase, Phase::Idle);
        (void)harness.waitForRequest(&c - cases);
        // The request of this round is still unanswered. Giving it up by a disconnect is the
        // user's choice and not a failed recovery, so the companion is told nothing.
        ASSERT_TRUE(testing::waitWithin(manager().disconnect())) << "a disconnect ends the recovery";
        EXPECT_EQ(harness.sessions.of(QStringLiteral("companion")).recoveryFailures, failures);
    }
}

// A recovery asks for the host as the session's own connect did: with the PIN it was given, or
// without one for a device of the same account that needed none; either way the stream comes back.
TEST_F(ConnectionManagerTest, ASignalingRecoveryAsksForTheHostAsItsOwnConnectDidAndCommits) {
    QTcpServer host;
    ASSERT_TRUE(host.listen(QHostAddress::LocalHost));
    struct Case {
        const char* name;
        std::optional<QString> pin;
        QJsonValue sentPin;
    };
    // Without a PIN the request carries an explicit JSON null. Qt returns Undefined for a missing
    // key, which does not equal Null, so leaving the field out would fail the check below.
    const Case cases[] = {{"a device with a PIN", QStringLiteral("123456"), QStringLiteral("123456")},
                          {"a device that needed none", std::nullopt, QJsonValue::Null}};
    testing::ViewerSessionDouble& companion = harness.sessions.of(QStringLiteral("companion"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int index = int(&c - cases);
        const ManagerConnectProbe connected = connectGameStream(gameStreamTarget(c.pin));
        ASSERT_TRUE(connected.settled() && connected.value());
        ASSERT_TRUE(manager().beginGameStreamSignalingRecovery(kHost, kSession));
        harness.clock.advance(ConnectionManagerNotifier::kSignalingRecoveryGrace);

        const QJsonObject request = harness.waitForRequest(index);
        EXPECT_EQ(request.value(u"pin"), c.sentPin);
        EXPECT_EQ(request.value(u"target_device_id"), QJsonValue(kDevice));
        const QString requestId = request.value(u"request_id").toString();
        const QString fresh = QStringLiteral("session-recovered-%1").arg(index);
        harness.reply(QStringLiteral("DirectConnectResult"),
                      {{"request_id", requestId}, {"success", true}, {"host_client_id", kHost}, {"session_id", fresh}});
        harness.reply(
            QStringLiteral("GameStreamEndpoint"),
            harness.endpointRecord(requestId, kHost, fresh, {QStringLiteral("127.0.0.1:%1").arg(host.serverPort())}));
        // Each round holds two start-ups, its own connect and then the recovery's launch. The
        // recovery is therefore index 1 in the first round and 3 in the second, with 2 and 4 held
        // in all.
        const qsizetype launch = 2 * index + 1;
        ASSERT_TRUE(waitUntil([&] { return harness.startUp.held.size() == launch + 1; })) << "no recovery launch";
        // The launch's target must carry the PIN, or its absence, onward; a second loss of
        // signaling could not ask for the host in the same way otherwise.
        EXPECT_EQ(harness.startUp.held[launch].context->target().reconnectPin, c.pin) << "kept for the next one";
        harness.startUp.commit(launch, harness.gameStreamSession(), rates, &companion);

        ASSERT_TRUE(waitUntil([&] {
            // The log covers the whole test, so the second round waits for two such lines.
            return logged(QStringLiteral("Fresh authenticated GameStream recovery committed")).size() == index + 1;
        }));
        EXPECT_EQ(state().phase, Phase::GameStreamConnected);
        EXPECT_TRUE(state().isConnected);
        EXPECT_EQ(companion.recoveryFailures, 0);
        ASSERT_TRUE(testing::waitWithin(manager().disconnect()));
    }
}

// Signaling that returns within the window ends the recovery with the stream untouched: no session
// is ended and no connect is sent.
TEST_F(ConnectionManagerTest, TheRouteReadyForThePairEndsTheWindow) {
    const ManagerConnectProbe connected = connectGameStream();
    ASSERT_TRUE(manager().beginGameStreamSignalingRecovery(kHost, kSession));
    // A route for another session of the same host does not count, so the recovery goes on until
    // the exact pair is reported.
    EXPECT_FALSE(manager().observeGameStreamSessionRouteReady(kHost, QStringLiteral("session-2")));
    EXPECT_TRUE(manager().observeGameStreamSessionRouteReady(kHost, kSession));
    EXPECT_EQ(state().phase, Phase::GameStreamConnected);
    // A minute is far beyond both the 12 s and the 20 s window, so a timer left running would have
    // shown itself by now.
    harness.clock.advance(1min);
    EXPECT_EQ(state().phase, Phase::GameStreamConnected);
    harness.settleViewerFrames();
    EXPECT_TRUE(harness.sent(QStringLiteral("EndSession")).isEmpty());
    EXPECT_EQ(requests(), 0);
}

// Follows a failed start-up through the whole fallback: the old pair ends, the host is asked again
// for WebRTC, and the connection counts as made once its session reports in.
TEST_F(ConnectionManagerTest, AFailedGameStreamStartFallsBackToTheSameHostAuthorisedAfresh) {
    ManagerConnectProbe connected(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    ASSERT_EQ(harness.startUp.held.size(), 1);
    EXPECT_EQ(state().phase, Phase::GameStreamConnecting);
    // The reason holds a line break on purpose. The log line checked below has a space in its
    // place, so that a host's text cannot split an entry in two.
    harness.startUp.fallBack(0, QStringLiteral("GameStream launch failed: host\nbusy"));
    EXPECT_EQ(state().mode, Mode::WebRtcP2P);
    EXPECT_EQ(state().phase, Phase::WebRtcFallbackConnecting);

    const QJsonObject request = harness.waitForRequest();
    // The whole list is compared, so this is also the check that the pair is ended once and no
    // other pair with it.
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")),
              (QList<QJsonObject>{{{"target_id", kHost}, {"session_id", kSession}}}))
        << "the GameStream pair is retired before the new one is asked for";
    EXPECT_EQ(request.value(u"gamestream_first"), QJsonValue(false));
    EXPECT_EQ(request.value(u"pin"), QJsonValue(QStringLiteral("123456")));
    const QString requestId = request.value(u"request_id").toString();
    const QString fresh = QStringLiteral("session-2");
    harness.answerWebRtcRequest(requestId, fresh);

    ASSERT_TRUE(waitUntil([&] { return connected.settled(); }));
    // The connect succeeds as soon as the WebRTC session has been handed its authorisation. The
    // media is not up at this point: isConnected stays false until the session reports itself
    // connected.
    EXPECT_TRUE(connected.value());
    const testing::ViewerSessionDouble& session = harness.sessions.of(kHost);
    // The authorisation reaches the session of the host under the new session id, not under that
    // of the GameStream attempt.
    EXPECT_EQ(session.completed, QStringList{kHost + QStringLiteral("/session-2")});
    EXPECT_EQ(session.cancellations, 0);
    EXPECT_EQ(logged(QStringLiteral("Fresh authenticated WebRTC fallback authorized (host=host-client-1 "
                                    "session=session-2, reason=GameStream launch failed: host busy)"))
                  .size(),
              1);
    EXPECT_TRUE(harness.sent(QStringLiteral("StartWebRtcFallback")).isEmpty()) << "the host offers by itself";
    // A report from another host must not complete this connection; the same call with the right
    // host does.
    manager().notifyWebRtcSessionConnected(QStringLiteral("another-host"));
    EXPECT_FALSE(state().isConnected);
    manager().notifyWebRtcSessionConnected(kHost);
    EXPECT_EQ(state().phase, Phase::WebRtcConnected);
    EXPECT_TRUE(state().isConnected);
}

// A device of the same account that the viewer reached without a PIN is authorised afresh
// without one when GameStream falls back to WebRTC.
TEST_F(ConnectionManagerTest, AFallbackFromASessionWithoutAPinIsAuthorisedAfreshWithoutOne) {
    // The target differs from the usual one in its missing PIN alone, so the null in the request
    // comes from there.
    ManagerConnectProbe connected(manager().connect(gameStreamTarget(std::nullopt), Mode::GameStreamDirect));
    harness.startUp.fallBack(0, QStringLiteral("GameStream launch failed"));
    const QJsonObject request = harness.waitForRequest();
    EXPECT_EQ(request.value(u"pin"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(request.value(u"target_device_id"), QJsonValue(kDevice));
    EXPECT_EQ(request.value(u"gamestream_first"), QJsonValue(false));
    harness.answerWebRtcRequest(request.value(u"request_id").toString(), QStringLiteral("session-2"));
    ASSERT_TRUE(waitUntil([&] { return connected.settled(); }));
    EXPECT_TRUE(connected.value()) << state().errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(harness.sessions.of(kHost).completed, QStringList{kHost + QStringLiteral("/session-2")});
    // No WebRTC session has reported itself connected in this test, so the phase stays here
    // although the connect has succeeded.
    EXPECT_EQ(state().phase, Phase::WebRtcFallbackConnecting);
}

// The host refuses a viewer's new session while it still lets go of the old one: the fallback asks
// again once the host has had the time it takes, and at most three times in all.
TEST_F(ConnectionManagerTest, AFallbackThatTheHostRefusesWhileItReleasesTheGameStreamSessionAsksAgain) {
    // Answers the request with this index by a refusal. The session id contains the index, so no
    // two refusals name the same session.
    const auto refuse = [&](int index) {
        harness.answerWebRtcRequest(harness.waitForRequest(index).value(u"request_id").toString(),
                                    QStringLiteral("refused-%1").arg(index), false);
    };
    ManagerConnectProbe connected(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    harness.startUp.fallBack(0, QStringLiteral("GameStream launch failed"));
    refuse(0);
    // The log line shows that the refusal has been handled and the pause has begun. Moving the
    // clock earlier would let the time pass before anything waits for it.
    ASSERT_TRUE(waitUntil([&] { return !logged(QStringLiteral("asking again (2/3)")).isEmpty(); }));
    harness.clock.advance(ConnectionManagerNotifier::kFreshFallbackRetryPause - 1ms);
    EXPECT_EQ(requests(), 1) << "the host has its time first";
    harness.clock.advance(1ms);
    const QString requestId = harness.waitForRequest(1).value(u"request_id").toString();
    const QString fresh = QStringLiteral("session-2");
    // The second request is accepted, so the connect ends in success and the earlier refusal does
    // not show in its result.
    harness.answerWebRtcRequest(requestId, fresh);
    ASSERT_TRUE(waitUntil([&] { return connected.settled(); }));
    EXPECT_TRUE(connected.value());
    EXPECT_EQ(harness.sessions.of(kHost).completed, QStringList{kHost + QStringLiteral("/session-2")});

    // A host that keeps refusing: the third refusal ends the fallback.
    manager().notifyWebRtcSessionConnected(kHost);
    ASSERT_TRUE(testing::waitWithin(manager().disconnect()));
    DeviceInfo again = gameStreamTarget();
    // A session id not used before, so the second connect has a pair of its own to end.
    again.gameStreamSignalingSessionId = QStringLiteral("session-3");
    ManagerConnectProbe refused(manager().connect(again, Mode::GameStreamDirect));
    harness.startUp.fallBack(1, QStringLiteral("GameStream launch failed"));
    // Requests 0 and 1 belong to the first half, so the three attempts here are 2, 3 and 4. The
    // log likewise holds one "asking again" line from before: after refusal 2 there are two and
    // after refusal 3 three, which is why the count equals the index.
    for (int index = 2; index <= 4; ++index) {
        refuse(index);
        // The third refusal starts no pause, so there is no further log line to wait for.
        if (index == 4) break;
        ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("asking again")).size() == index; }));
        harness.clock.advance(ConnectionManagerNotifier::kFreshFallbackRetryPause);
    }
    ASSERT_TRUE(waitUntil([&] { return refused.settled(); }));
    EXPECT_FALSE(refused.value());
    EXPECT_EQ(state().errorMessage, QStringLiteral("WebRTC connection failed: Connection rejected by the host."));
    // Two requests from the first connect and three from the second.
    EXPECT_EQ(requests(), 5);
}

// A launch spends its grant, so a second launch of the same connect asks the host for a fresh
// one: the spent pair ends, one more direct connect asks for GameStream, and its endpoint's grant
// goes to the connect in flight instead of starting another.
TEST_F(ConnectionManagerTest, AFreshLaunchGrantComesFromASecondDirectConnectOrTheRequestFails) {
    ManagerConnectProbe connected(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    ASSERT_EQ(harness.startUp.held.size(), 1);
    const std::shared_ptr<GameStreamStartUpContext> context = harness.startUp.held[0].context;
    // Lists the sessions ended so far in the order they were sent, and checks on the way that each
    // belongs to the host.
    const auto ended = [&] {
        QStringList sessions;
        for (const QJsonObject& end : harness.sent(QStringLiteral("EndSession"))) {
            EXPECT_EQ(end.value(u"target_id").toString(), kHost);
            sessions.append(end.value(u"session_id").toString());
        }
        return sessions;
    };
    using RenewProbe = testing::TaskProbe<std::expected<void, QString>>;

    // The grant is renewed from inside the start-up, which is still held and unanswered; the
    // connect around it stays open throughout the test.
    const RenewProbe renewed(context->renewLaunchGrant(QStringLiteral("h264")));
    const QJsonObject request = harness.waitForRequest(0);
    EXPECT_EQ(ended(), QStringList{kSession}) << "the spent pair ends before the new request";
    EXPECT_EQ(request.value(u"gamestream_first"), QJsonValue(true));
    EXPECT_EQ(request.value(u"codec"), QJsonValue(QStringLiteral("h264")));
    EXPECT_EQ(request.value(u"pin"), QJsonValue(QStringLiteral("123456")));
    const QString requestId = request.value(u"request_id").toString();
    const QString fresh = QStringLiteral("session-2");
    // Put into the endpoint below in place of the usual token, so that finding it in the target
    // proves the new grant arrived.
    const QString token = QString(43, u'f');
    harness.reply(QStringLiteral("DirectConnectResult"),
                  {{"request_id", requestId}, {"success", true}, {"host_client_id", kHost}, {"session_id", fresh}});
    QJsonObject endpoint = harness.endpointRecord(requestId, kHost, fresh, {QStringLiteral("192.168.1.30")});
    endpoint.insert(QStringLiteral("launch_token"), token);
    harness.reply(QStringLiteral("GameStreamEndpoint"), endpoint);
    ASSERT_TRUE(waitUntil([&] { return renewed.settled(); }));
    ASSERT_TRUE(renewed.value()) << renewed.value().error().toStdString();

    // The renewal updates the target of the running start-up in place: token, expiry, session and
    // viewer id are the new ones. The signaling pair moves along with them, so a later teardown
    // ends the session now in use.
    const DeviceInfo& target = context->target();
    ASSERT_TRUE(target.gameStreamLaunchToken.has_value());
    EXPECT_EQ(target.gameStreamLaunchToken->toQString(), token);
    EXPECT_EQ(target.gameStreamLaunchExpiresAtMs, endpoint.value(u"expires_at_ms").toInteger());
    EXPECT_EQ(target.gameStreamSignalingSessionId, fresh);
    EXPECT_EQ(target.viewerClientId, harness.viewerClientId());
    EXPECT_EQ(target.localIp, QStringLiteral("192.168.1.20")) << "the route stays the connect's";
    EXPECT_EQ(context->signalingPair(), std::pair(kHost, fresh));
    // The endpoint that answers a direct connect can start a stream of its own. Here it must serve
    // the open request, so the number of held start-ups stays at one.
    EXPECT_EQ(harness.startUp.held.size(), 1) << "no second connect";
    EXPECT_FALSE(connected.settled());
    EXPECT_EQ(harness.sessions.of(kHost).connects, 0) << "nothing went to WebRTC";

    // A host that grants nothing: the direct connect's own 30 s limit ends the wait, and the pair
    // it was given is ended with it.
    const RenewProbe unanswered(context->renewLaunchGrant(QStringLiteral("h264")));
    const QString lateId = harness.waitForRequest(1).value(u"request_id").toString();
    // The pair granted a moment ago is ended in its turn: each renewal first gives up the pair in
    // use, even one that was itself the result of a renewal.
    EXPECT_EQ(ended(), (QStringList{kSession, fresh}));
    harness.reply(QStringLiteral("DirectConnectResult"), {{"request_id", lateId},
                                                          {"success", true},
                                                          {"host_client_id", kHost},
                                                          {"session_id", QStringLiteral("session-3")}});
    // The second result of this test. The viewer must know session-3 before the time runs out, or
    // it would have no pair to end.
    ASSERT_TRUE(harness.waitForReceived(QStringLiteral("DirectConnectResult"), 2));
    harness.clock.advance(29999ms);
    EXPECT_FALSE(unanswered.settled());
    harness.clock.advance(1ms);
    ASSERT_TRUE(unanswered.settled());
    EXPECT_EQ(unanswered.value(), std::unexpected(QStringLiteral("Connection timeout")));
    harness.settleViewerFrames();
    // Session-3 was accepted by the host but no endpoint came for it. It is ended after the
    // time-out, so that the host does not keep a session nobody uses.
    EXPECT_EQ(ended(), (QStringList{kSession, fresh, QStringLiteral("session-3")}));

    // A host that accepts without a grant: the request fails rather than turning to WebRTC itself,
    // and the accepted pair becomes the connection's, for its fallback to end.
    const RenewProbe refused(context->renewLaunchGrant(QStringLiteral("h264")));
    const QString thirdId = harness.waitForRequest(2).value(u"request_id").toString();
    const QString accepted = QStringLiteral("session-4");
    harness.reply(QStringLiteral("DirectConnectResult"),
                  {{"request_id", thirdId}, {"success", true}, {"host_client_id", kHost}, {"session_id", accepted}});
    // An acceptance without an endpoint is how a host answers that offers WebRTC instead. The
    // renewal can use only a GameStream grant and therefore fails.
    harness.reply(QStringLiteral("ConnectionResponse"),
                  {{"request_id", thirdId}, {"accepted", true}, {"host_id", kHost}, {"session_id", accepted}});
    ASSERT_TRUE(waitUntil([&] { return refused.settled(); }));
    EXPECT_EQ(
        refused.value(),
        std::unexpected(QStringLiteral("GameStream connection failed: GameStream endpoint was missing or invalid")));
    // Unlike session-3 after the time-out, this pair is taken over by the connection. The fallback
    // that may follow then knows which session to end.
    EXPECT_EQ(context->signalingPair(), std::pair(kHost, accepted));
    EXPECT_EQ(harness.startUp.held.size(), 1);
    EXPECT_EQ(harness.sessions.of(kHost).connects, 0);
    // The viewer's frames settle first, so a request for WebRTC still under way would be seen.
    harness.settleViewerFrames();
    EXPECT_TRUE(harness.sent(QStringLiteral("StartWebRtcFallback")).isEmpty());
}

// The host admits no new pair while it holds the old one: a teardown it never acknowledges ends
// both a fresh launch grant and the WebRTC fallback at the wait's 8-s limit, before any request.
TEST_F(ConnectionManagerTest, AnOldPairTheHostNeverLetsGoOfEndsTheNewRequestAtTheTeardownLimit) {
    // The host double now stays silent when a session is ended, so the wait for its
    // acknowledgement can end by time alone.
    harness.service->answerEndSessions(false);
    const QString unacknowledged = QStringLiteral("Previous session teardown was not acknowledged; reconnect to retry");
    ManagerConnectProbe connected(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    ASSERT_EQ(harness.startUp.held.size(), 1);
    const std::shared_ptr<GameStreamStartUpContext> context = harness.startUp.held[0].context;

    const testing::TaskProbe<std::expected<void, QString>> renewed(context->renewLaunchGrant(QStringLiteral("h264")));
    // The wait starts with the sending of EndSession, so the clock is not moved before the frame
    // is seen. 7999 ms leave the renewal open, and one more ends it.
    ASSERT_TRUE(waitUntil([&] { return harness.sent(QStringLiteral("EndSession")).size() == 1; }));
    harness.clock.advance(7999ms);
    EXPECT_FALSE(renewed.settled());
    harness.clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return renewed.settled(); }));
    EXPECT_EQ(renewed.value(), std::unexpected(unacknowledged));

    // The same pair again: its EndSession is not sent twice, and the wait runs its limit out.
    harness.startUp.fallBack(0, QStringLiteral("GameStream launch failed"));
    // The fallback waits anew for the same acknowledgement. The 9 s allowed here lie just above
    // the 8 s limit, so a longer wait would fail the test.
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return connected.settled(); }, 9s));
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")).size(), 1);
    EXPECT_FALSE(connected.value());
    EXPECT_EQ(state().phase, Phase::Failed);
    // The teardown's message is passed on to the user behind the prefix of the connection type
    // that failed.
    EXPECT_EQ(state().errorMessage, QStringLiteral("WebRTC connection failed: ") + unacknowledged);
    EXPECT_EQ(requests(), 0) << "no new pair is asked for";
    EXPECT_EQ(harness.sessions.of(kHost).cancellations, 1) << "the fresh authorisation is withdrawn";
}

// With the mode set to "gamestream" a failed start-up is final: the connect fails at once, with no
// request for a WebRTC session.
TEST_F(ConnectionManagerTest, WithoutFallbackAFailedGameStreamStartEndsInFailed) {
    harness.settings->setConnectionMode(QStringLiteral("gamestream"));
    ManagerConnectProbe connected(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    harness.startUp.fallBack(0, QStringLiteral("GameStream launch failed"));
    ASSERT_TRUE(connected.settled());
    EXPECT_FALSE(connected.value());
    EXPECT_EQ(state().phase, Phase::Failed);
    EXPECT_FALSE(state().isConnected);
    // The prefix names GameStream here, while a failed fallback reports a WebRTC failure.
    EXPECT_EQ(state().errorMessage, QStringLiteral("GameStream connection failed: GameStream launch failed"));
    EXPECT_EQ(requests(), 0);
}

// Covers three ways a new connect meets an earlier one: an equal one joins it, a recovery from an
// old epoch is refused, and an ordinary connect takes the place of a recovery.
TEST_F(ConnectionManagerTest, ConnectsJoinTheOneInFlightAndAnOrdinaryOneReplacesARecovery) {
    ManagerConnectProbe first(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    ManagerConnectProbe joined(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    EXPECT_EQ(harness.startUp.held.size(), 1) << "the second joins the first";
    // One commit answers both callers, since they share a single start-up.
    harness.startUp.commit(0, harness.gameStreamSession(), rates);
    ASSERT_TRUE(first.settled() && joined.settled());
    EXPECT_TRUE(first.value());
    EXPECT_TRUE(joined.value());

    DeviceInfo stale = gameStreamTarget();
    stale.gameStreamRecoveryOnly = true;
    // The epoch tells a recovery whether it still belongs to the present connection; one less than
    // the live value marks it as overtaken.
    stale.gameStreamRecoveryEpoch = harness.liveRecoveryEpoch() - 1;
    // A copy, because state() returns a reference to the live state and comparing that with itself
    // would prove nothing.
    const ConnectionState before = state();
    ManagerConnectProbe refused(manager().connect(stale, Mode::GameStreamDirect));
    ASSERT_TRUE(refused.settled());
    EXPECT_FALSE(refused.value());
    EXPECT_EQ(state(), before) << "an old epoch changes nothing";

    DeviceInfo recovery = gameStreamTarget();
    recovery.gameStreamRecoveryOnly = true;
    recovery.gameStreamRecoveryEpoch = harness.liveRecoveryEpoch();
    ManagerConnectProbe recovering(manager().connect(recovery, Mode::GameStreamDirect));
    ASSERT_EQ(harness.startUp.held.size(), 2);
    ManagerConnectProbe ordinary(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    // The recovery learns at once that it is no longer current but is not cut off: its start-up
    // has to end by itself before the ordinary connect gets one. Two start-ups therefore never run
    // side by side here.
    EXPECT_FALSE(harness.startUp.held[1].context->isCurrent()) << "replaced";
    EXPECT_EQ(harness.startUp.held.size(), 2) << "the replacement waits for the recovery to end";
    harness.startUp.held[1].answer->settle(false);
    ASSERT_TRUE(recovering.settled());
    EXPECT_FALSE(recovering.value());
    // Ending the recovery is what sets the waiting connect going, as the third start-up of the
    // test.
    ASSERT_EQ(harness.startUp.held.size(), 3);
    harness.startUp.commit(2, harness.gameStreamSession(), rates);
    ASSERT_TRUE(ordinary.settled());
    EXPECT_TRUE(ordinary.value());
}

// A native monitor switch whose direct connect fails leaves its attempt behind a while; what that
// attempt asks about the switch must still hold when a later disconnect gives it up.
TEST_F(ConnectionManagerTest, AFailedNativeMonitorSwitchLeavesNothingForALaterDisconnectToTrip) {
    const ManagerConnectProbe connected = connectGameStream();
    ASSERT_TRUE(connected.settled() && connected.value());
    // The stream shows monitor 0, so asking for 1 is a real switch: the stream is torn down and
    // the host asked again.
    const testing::TaskProbe<bool> switched(manager().reconnectForNativeGameStreamMonitor(1));
    failRequest(0);
    ASSERT_TRUE(waitUntil([&] { return switched.settled(); }));
    EXPECT_FALSE(switched.value());
    EXPECT_EQ(state().phase, Phase::Failed);
    EXPECT_EQ(state().errorMessage, QStringLiteral("Native monitor switch failed after stream teardown. Reconnect to "
                                                   "retry: Direct connection failed."));

    // The disconnect comes after the switch has returned its result, at a time when the values
    // that call worked with may be gone.
    ASSERT_TRUE(testing::waitWithin(manager().disconnect()));
    // Equality with a default state covers every field that is compared, including the error
    // message left by the failed switch.
    EXPECT_EQ(state(), ConnectionState{});
}

// A start-up whose screen was left answers for nobody: the next connect tells it to let go, waits
// for it and then runs its own, which owns the session from the start.
TEST_F(ConnectionManagerTest, AConnectAfterADisconnectRunsOnceTheConnectItSupersededHasEnded) {
    ManagerConnectProbe left(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    ASSERT_EQ(harness.startUp.held.size(), 1);
    // The event is kept by a shared pointer of its own, so it can be read after the disconnect
    // whatever becomes of the context.
    const std::shared_ptr<AsyncEvent> superseded = harness.startUp.held[0].context->superseded();
    EXPECT_FALSE(superseded->isSet());
    ASSERT_TRUE(testing::waitWithin(manager().disconnect()));
    // The disconnect signals the start-up to let go but does not answer for it: the held answer is
    // still open.
    EXPECT_TRUE(superseded->isSet());
    EXPECT_FALSE(manager().managesSession(kHost));

    ManagerConnectProbe again(manager().connect(gameStreamTarget(), Mode::GameStreamDirect));
    // The session counts as managed from the moment of the call, although its start-up has not
    // begun.
    EXPECT_TRUE(manager().managesSession(kHost)) << "the remote screen must not start WebRTC meanwhile";
    EXPECT_EQ(harness.startUp.held.size(), 1) << "it waits for the superseded start-up";
    // The abandoned start-up ends with false, and its caller gets that result. This also frees the
    // way for the second connect, whose own start-up then appears as number two.
    harness.startUp.held[0].answer->settle(false);
    ASSERT_TRUE(left.settled());
    EXPECT_FALSE(left.value());
    ASSERT_EQ(harness.startUp.held.size(), 2) << "then starts its own";
    EXPECT_FALSE(again.settled());
    harness.startUp.commit(1, harness.gameStreamSession(), rates);
    ASSERT_TRUE(again.settled());
    EXPECT_TRUE(again.value());
    EXPECT_EQ(state().phase, Phase::GameStreamConnected);
}

// Compares a disconnect that has a session to end with one that has none; both leave the default
// state behind.
TEST_F(ConnectionManagerTest, DisconnectEndsTheKnownPairOnlyAndReturnsToIdle) {
    const ManagerConnectProbe connected = connectGameStream();
    testing::ViewerSessionDouble& companion = harness.sessions.of(QStringLiteral("companion"));
    ASSERT_TRUE(testing::waitWithin(manager().disconnect()));
    EXPECT_EQ(state(), ConnectionState{});
    // The companion session that was committed along with the stream is stopped together with it,
    // and once.
    EXPECT_EQ(companion.companionStops, 1);
    EXPECT_FALSE(manager().managesSession(kHost));
    harness.settleViewerFrames();
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")).size(), 1);

    // A WebRTC target without a host has no pair to end.
    ManagerConnectProbe failed(
        manager().connect({.deviceId = kDevice, .codec = QStringLiteral("auto")}, Mode::WebRtcP2P));
    // Settles at once, without a reply or a step of the clock: with no host named there is nobody
    // to ask.
    ASSERT_TRUE(failed.settled());
    EXPECT_FALSE(failed.value());
    EXPECT_EQ(state().phase, Phase::Failed);
    EXPECT_EQ(state().errorMessage,
              QStringLiteral("WebRTC connection failed: No WebRTC fallback session is available"));
    ASSERT_TRUE(testing::waitWithin(manager().disconnect()));
    EXPECT_EQ(state(), ConnectionState{});
    harness.settleViewerFrames();
    // Still the one from the first half: neither the failed connect nor the second disconnect
    // ended a pair.
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")).size(), 1);
}

// A monitor switch on a stream launched at the host's native size needs a new stream: the
// manager ends the connection and connects again with the saved PIN, and a reconnect that fails
// after the teardown says so.
TEST_F(ConnectionManagerTest, ANativeMonitorSwitchReconnectsWithThePinAndReportsAFailedReconnect) {
    // The size must be set before the stream is launched, since it is the launch at native size
    // that makes a later switch need a new stream.
    ASSERT_TRUE(harness.settings->setStreamQuality(20000, 60, QStringLiteral("Native")));
    const ManagerConnectProbe connected = connectGameStream();
    ASSERT_TRUE(connected.settled() && connected.value());
    // Both are refused without touching the stream: no session is ended, and the phase stays
    // connected. The check has to come before the teardown, because afterwards there would be
    // nothing to return to.
    for (const int monitor : {-1, 0}) {
        const testing::TaskProbe<bool> refused(manager().reconnectForNativeGameStreamMonitor(monitor));
        ASSERT_TRUE(refused.settled()) << monitor;
        EXPECT_FALSE(refused.value()) << monitor << ": invalid, or the monitor shown already";
    }
    harness.settleViewerFrames();
    EXPECT_TRUE(harness.sent(QStringLiteral("EndSession")).isEmpty());
    EXPECT_EQ(state().phase, Phase::GameStreamConnected);

    // The switch is a teardown followed by a direct connect, and its result stays open until that
    // connect has ended.
    const testing::TaskProbe<bool> reconnected(manager().reconnectForNativeGameStreamMonitor(2));
    const QJsonObject request = harness.waitForRequest(0);
    EXPECT_EQ(request.value(u"pin"), QJsonValue(QStringLiteral("123456")));
    EXPECT_EQ(request.value(u"gamestream_first"), QJsonValue(true));
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")).size(), 1) << "the stream is torn down first";
    EXPECT_FALSE(reconnected.settled());
    // The old stream is gone by now, so the failure cannot leave the connection as it was: the
    // phase becomes Failed and the message tells the user to reconnect.
    failRequest(0);
    ASSERT_TRUE(waitUntil([&] { return reconnected.settled(); }));
    EXPECT_FALSE(reconnected.value());
    EXPECT_EQ(state().phase, Phase::Failed);
    EXPECT_FALSE(state().isConnected);
    EXPECT_EQ(state().errorMessage, QStringLiteral("Native monitor switch failed after stream teardown. "
                                                   "Reconnect to retry: Direct connection failed."));
    // The log carries the bare reason, without the advice that is added for the user.
    EXPECT_EQ(logged(QStringLiteral("Native monitor reconnect failed: Direct connection failed.")).size(), 1);
}

// A device of the same account that the viewer reached without a PIN is reached again without
// one: the switch asks for no authorisation the session's own connect did not need.
TEST_F(ConnectionManagerTest, ANativeMonitorSwitchWithoutAPinReconnectsWithoutOne) {
    ASSERT_TRUE(harness.settings->setStreamQuality(20000, 60, QStringLiteral("Native")));
    // The missing PIN is taken from the session's own target; the switch itself is called just as
    // in the test above.
    const ManagerConnectProbe connected = connectGameStream(gameStreamTarget(std::nullopt));
    ASSERT_TRUE(connected.settled() && connected.value());
    const testing::TaskProbe<bool> reconnected(manager().reconnectForNativeGameStreamMonitor(2));
    const QJsonObject request = harness.waitForRequest(0);
    // Null and not a missing field, as in the other requests for a host that needed no PIN.
    EXPECT_EQ(request.value(u"pin"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(request.value(u"target_device_id"), QJsonValue(kDevice));
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")).size(), 1) << "the stream is torn down first";
    // Holds while the request is unanswered, so others can tell this gap between two streams from
    // an ordinary disconnect.
    EXPECT_TRUE(manager().monitorReconnectInProgress());
    failRequest(0);
    ASSERT_TRUE(waitUntil([&] { return reconnected.settled(); }));
    EXPECT_FALSE(reconnected.value());
    EXPECT_EQ(state().phase, Phase::Failed);
}

}  // namespace
}  // namespace lumaris::app
