/*
 * Runs SignalingService over real local sockets against a double of the service, with the client's
 * timers on a clock that the tests move by hand. Each test lets a connection open and register,
 * then drops, refuses or feeds it, and judges the outcome by the frames received, the signals
 * emitted and the lines logged. Two kinds of waiting must be kept apart: network events need
 * waitUntil, while delays pass only through harness_.clock.advance. Log and request counts grow
 * over a whole test, so repeated cases compare against a count taken beforehand. The last test
 * covers the queue of session ends by itself, with explicit time points.
 */
#include "signaling/signaling_service.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "qt_printers.hpp"
#include "signaling_harness.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;

// GoogleTest creates the fixture anew for each test, so log, store, sign-in state and clock do not
// carry over from one test to the next, only from case to case within one.
class SignalingServiceTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may take a running
    // service for granted.
    void SetUp() override { ASSERT_TRUE(harness_.start()); }

    testing::DevServiceProcess& service() { return *harness_.service; }

    // Counts the lines that contain the text anywhere since the harness started. Tests that run
    // several cases subtract or compare with an earlier count.
    qsizetype logged(const QString& text) {
        const QStringList lines = harness_.signalingLog();
        return std::ranges::count_if(lines, [&](const QString& line) { return line.contains(text); });
    }

    // The client's connected and registered socket as the double knows it.
    std::unique_ptr<SignalingService> registeredViewer(bool tls = false) {
        // Registration needs an open socket, so connecting comes first. If either step fails the
        // result is null, which is why callers assert on it before using the client.
        auto signaling = harness_.makeService(tls);
        if (!harness_.connect(*signaling) || !harness_.registerViewer(*signaling)) return nullptr;
        return signaling;
    }

    testing::SignalingHarness harness_;
};

// Runs the same course over ws and wss. The service must see one client with one registration each
// time, however often the same registration is requested.
TEST_F(SignalingServiceTest, ConnectsOverWsAndWssAndRegistersOncePerSocket) {
    for (const bool tls : {false, true}) {
        const auto signaling = registeredViewer(tls);
        ASSERT_NE(signaling, nullptr);
        const QJsonArray clients = service().signalingClients();
        // Exactly one client also shows that the socket of the previous round is gone, which the
        // wait at the end of the loop ensures.
        ASSERT_EQ(clients.size(), 1);
        EXPECT_EQ(clients[0].toObject().value(u"client_id").toString(), signaling->clientId());
        EXPECT_EQ(clients[0].toObject().value(u"tls").toBool(), tls);
        EXPECT_EQ(signaling->isTlsProtected(), tls);

        // Copied out because the frames are looked up by this id, which the service assigned to
        // the connection.
        const QString clientId = *signaling->clientId();
        const QString deviceId = harness_.store->value(QStringLiteral("device_id"))->toString();
        EXPECT_EQ(service().signalingFrames(clientId),
                  QStringList{QStringLiteral(R"({"type":"RegisterViewer","payload":{"instance_id":"%1",)"
                                             R"("device_name":"viewer-device","device_id":"%2"}})")
                                  .arg(signaling->instanceId(), deviceId)});
        // The same registration on the same socket is not sent again.
        ASSERT_TRUE(signaling->registerViewer(QStringLiteral("viewer-device")));
        // Serves as a marker. Frames arrive in order, so had the repeated registration been sent,
        // it would be the second frame and Disconnect would not be the last of two.
        signaling->sendDisconnect();
        EXPECT_EQ(harness_.waitForFrames(2).last(), QStringLiteral(R"({"type":"Disconnect","payload":null})"));
        // Without this the frames of the first round would count towards the two that the second
        // round waits for.
        service().clearSignalingFrames();
        signaling->close();
        ASSERT_TRUE(waitUntil([&] { return service().signalingClients().isEmpty(); }));
    }
    // One upgrade per round: the repeated registration opened no further socket. The first one
    // carries the access token in its query.
    const QJsonArray upgrades = service().received(QStringLiteral("/ws"));
    ASSERT_EQ(upgrades.size(), 2);
    EXPECT_EQ(upgrades[0].toObject().value(u"query").toString(),
              QStringLiteral("token=") + *harness_.notifier->state().accessToken);
}

// Each sending method is paired with the envelope its builder makes, so the test shows that the
// service passes the arguments on in their right places.
TEST_F(SignalingServiceTest, EverySentMessageReachesTheServiceByteForByte) {
    const auto signaling = registeredViewer();
    ASSERT_NE(signaling, nullptr);
    // Removes the registration frame, so that the list compared below starts with the first
    // message sent here.
    service().clearSignalingFrames();
    const QString uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The order of arguments differs between the two sides: startDataTransport takes target and
    // session, its builder session and target, and sendSdpOffer takes the SDP before the session.
    // Two swapped strings would still compile, and only the comparison of the frames would reveal
    // them.
    const std::vector<std::pair<std::function<std::expected<void, SignalingError>()>, SignalingEnvelope>> sends = {
        {[&] { return signaling->sendSdpOffer("h", "v=0\r\n", "s", QStringLiteral("data")); },
         buildSdpOfferMessage("h", "s", "v=0\r\n", QStringLiteral("data"))},
        {[&] { return signaling->sendSdpAnswer("h", "v=0", "s"); }, buildSdpAnswerMessage("h", "s", "v=0")},
        {[&] { return signaling->sendIceCandidate("h", "candidate:1 1 udp", QStringLiteral("0"), 0, "s"); },
         buildIceCandidateMessage("h", "s", "candidate:1 1 udp", QStringLiteral("0"), 0)},
        {[&] { return signaling->startDataTransport("h", "s"); }, *buildStartDataTransportMessage("s", "h")},
        {[&] { return signaling->startFileTransport("h", "s"); }, *buildStartFileTransportMessage("s", "h")},
        {[&] { return signaling->sendSessionUnavailable("v", 2500ms, "s"); },
         *buildSessionUnavailableMessage(2500ms, "s", "v")},
        {[&] { return signaling->acceptConnection("v", {.sessionId = QStringLiteral("s")}); },
         buildAcceptConnectionMessage("v", {.sessionId = QStringLiteral("s")})},
        {[&] { return signaling->rejectConnection("v", std::nullopt); },
         buildRejectConnectionMessage("v", std::nullopt)},
        {[&] { return signaling->sendGameStreamControlResponse("v", "<root>é</root>", uuid, "s", 404); },
         *buildGameStreamControlResponseMessage("v", "<root>é</root>", uuid, "s", 404)},
        {[&] {
             // There is no method of its own for this message here; send takes a finished envelope
             // and must treat it like the others.
             return signaling->send(buildDirectConnectRequestMessage("d", uuid, QStringLiteral("1234"), "auto", false));
         },
         buildDirectConnectRequestMessage("d", uuid, QStringLiteral("1234"), "auto", false)},
    };
    QStringList expected;
    for (const auto& [sendOne, envelope] : sends) {
        // Stops at the first refused message, since a missing frame would otherwise shift all that
        // follow in the final comparison.
        ASSERT_TRUE(sendOne()) << envelope.type.toStdString();
        expected << envelope.toJson();
    }
    // Compares the complete list, which checks the order of arrival as well as the content.
    EXPECT_EQ(harness_.waitForFrames(expected.size()), expected);

    // The connection is still open, so the error comes from the argument check and not from the
    // state of the socket.
    EXPECT_EQ(signaling->startDataTransport("", "s").error().message,
              QStringLiteral("targetId and sessionId must not be empty"));
    signaling->close();
    // Sending after close gives an error at once instead of queueing the message. The warning
    // appears exactly once, so none of the earlier sends had caused it.
    EXPECT_EQ(signaling->sendSdpAnswer("h", "v=0", "s").error(), SignalingError::notConnected());
    EXPECT_EQ(logged(QStringLiteral("[WARN] [SignalingService] Cannot send message: not connected")), 1);
}

// Consecutive failed attempts wait 1, 2, 4, 8, 16, 30, 30 s; the count starts again only after a
// registration stayed committed for 30 s.
TEST_F(SignalingServiceTest, ReconnectsWithBackOffThatStartsAgainAfterAStableRegistration) {
    // Starts from a committed registration, because the client must later replay it by itself once
    // the service accepts connections again.
    const auto signaling = registeredViewer();
    ASSERT_NE(signaling, nullptr);
    int failures = 0;
    // Counts only the changes to disconnected, so one lost socket or one refused attempt adds one.
    QObject::connect(signaling.get(), &SignalingService::connectionStateChanged, signaling.get(),
                     [&](bool connected) { failures += connected ? 0 : 1; });
    const QString connecting = QStringLiteral("Connecting to signaling server");
    // Waits out `delay` on the driven clock and checks that the attempt starts just then.
    const auto attemptAfter = [&](std::chrono::seconds delay) {
        // Taken before the clock moves, so the two checks pin the attempt to the millisecond: none
        // at delay - 1 ms, exactly one at the full delay.
        const qsizetype attempts = logged(connecting);
        harness_.clock.advance(delay - 1ms);
        EXPECT_EQ(logged(connecting), attempts) << delay.count();
        harness_.clock.advance(1ms);
        EXPECT_EQ(logged(connecting), attempts + 1) << delay.count();
    };

    // Has to be in place before the socket is dropped, or the first retry would succeed. The loop
    // below makes seven attempts, well within the 100 given here.
    service().refuseSignaling(503, 100);
    ASSERT_EQ(service().dropSignaling(), 1);
    ASSERT_TRUE(waitUntil([&] { return failures == 1; }));
    // The loop must wait for each failure before moving the clock again, because the refusal comes
    // over a real socket and the next delay starts only once the client has seen it.
    for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        const int before = failures;
        attemptAfter(delay);
        ASSERT_TRUE(waitUntil([&] { return failures == before + 1; })) << delay.count();
    }
    // Eight retries have been scheduled by now, but only the first five are logged. The 30 s waits
    // that follow leave no line, which keeps a long outage from filling the log.
    const QStringList schedules = harness_.signalingLog().filter(QStringLiteral("Scheduling reconnect"));
    EXPECT_EQ(schedules, (QStringList{"[INFO] [SignalingService] Scheduling reconnect in 1s (attempt 1)",
                                      "[INFO] [SignalingService] Scheduling reconnect in 2s (attempt 2)",
                                      "[INFO] [SignalingService] Scheduling reconnect in 4s (attempt 3)",
                                      "[INFO] [SignalingService] Scheduling reconnect in 8s (attempt 4)",
                                      "[INFO] [SignalingService] Scheduling reconnect in 16s (attempt 5)"}));
    EXPECT_EQ(logged(QStringLiteral("Scheduling reconnect in 30s (attempt 10)")), 0);

    // The eighth attempt succeeds and replays the registration; a loss within 30 s goes on counting.
    service().refuseSignaling(503, 0);
    // The drop and seven refusals make eight failures, so the delay before this attempt is still
    // 30 s.
    attemptAfter(30s);
    ASSERT_TRUE(waitUntil([&] { return signaling->clientId().has_value(); }));
    EXPECT_EQ(logged(QStringLiteral("Replayed signaling registration after reconnect")), 1);
    // 29 s is one second short of a stable registration, so the failure count is kept and the next
    // wait is again 30 s rather than 1 s.
    harness_.clock.advance(29s);
    ASSERT_EQ(service().dropSignaling(), 1);
    ASSERT_TRUE(waitUntil([&] { return !signaling->isConnected(); }));
    attemptAfter(30s);
    ASSERT_TRUE(waitUntil([&] { return signaling->clientId().has_value(); }));

    // After the full 30 s with a committed registration the count starts again, and the loss that
    // follows is scheduled as attempt 1.
    harness_.clock.advance(30s);
    ASSERT_EQ(service().dropSignaling(), 1);
    ASSERT_TRUE(waitUntil([&] { return !signaling->isConnected(); }));
    const QStringList laterSchedules = harness_.signalingLog().filter(QStringLiteral("Scheduling reconnect"));
    // Exactly one line more than before: the retry after the 29 s connection was not logged, and
    // the one just scheduled was.
    EXPECT_EQ(laterSchedules.size(), schedules.size() + 1);
    EXPECT_EQ(laterSchedules.last(),
              QStringLiteral("[INFO] [SignalingService] Scheduling reconnect in 1s (attempt 1)"));
    attemptAfter(1s);
    EXPECT_TRUE(waitUntil([&] { return signaling->clientId().has_value(); }));
}

// Only the service's refusal of the upgrade with 401 or 403 says that the sign-in is no longer
// accepted; any other failure, whatever its text, is retried.
TEST_F(SignalingServiceTest, AnUpgradeRefusedWith401Or403SignsOutAndOtherFailuresReconnect) {
    // One way to lose or be refused a connection, and whether the user is signed out by it.
    struct Case {
        std::optional<int> refusal;  // none: the live socket is dropped
        bool signsOut;
    };
    for (const Case c :
         {Case{403, true}, Case{401, true}, Case{500, false}, Case{404, false}, Case{std::nullopt, false}}) {
        const std::string label = c.refusal ? std::to_string(*c.refusal) : "drop";
        // The harness log spans all the cases, so each one counts only the logouts added after
        // this point.
        const qsizetype logouts = logged(QStringLiteral("WebSocket authentication error, forcing logout"));
        // The cases with 401 and 403 end signed out, so each case signs in again before it
        // connects.
        harness_.signInDirectly();
        auto signaling = harness_.makeService();
        if (c.refusal) {
            service().refuseSignaling(*c.refusal);
            // Two results are nested here: the outer one tells whether the task finished in time,
            // the inner one whether the connection succeeded. The test needs a finished task that
            // failed.
            const auto connected = waitWithin(signaling->connect());
            ASSERT_TRUE(connected.has_value()) << label;
            EXPECT_FALSE(*connected) << label;
        } else {
            ASSERT_TRUE(harness_.connect(*signaling));
            // Here the connection had been accepted and is then lost, which says nothing about the
            // sign-in and must lead to a retry.
            ASSERT_EQ(service().dropSignaling(), 1);
            ASSERT_TRUE(waitUntil([&] { return !signaling->isConnected(); })) << label;
        }
        EXPECT_EQ(harness_.notifier->state().user.has_value(), !c.signsOut) << label;
        EXPECT_EQ(logged(QStringLiteral("WebSocket authentication error, forcing logout")) - logouts,
                  c.signsOut ? 1 : 0)
            << label;
        // The pending timer is the scheduled reconnect. After a forced logout none may be left, or
        // the client would go on trying with a refused sign-in.
        EXPECT_EQ(harness_.clock.pendingTimers() > 0, !c.signsOut) << label;
        if (!c.signsOut) {
            // The retry goes through.
            harness_.clock.advance(1s);
            EXPECT_TRUE(waitUntil([&] { return signaling->isConnected(); })) << label;
        }
        // The client is destroyed before the next case, and the service must have noticed, so that
        // a later dropSignaling finds only that case's socket.
        signaling.reset();
        ASSERT_TRUE(waitUntil([&] { return service().signalingClients().isEmpty(); }));
    }
}

// Simply appending the path to such an address would give "//ws". The request must arrive at /ws,
// and the logged address must show a single slash too.
TEST_F(SignalingServiceTest, AServerUrlWithATrailingSlashOpensTheSocketAtTheServicesPath) {
    // Built by hand rather than by the harness, because the test needs its own form of the base
    // address. The collaborators are the harness's own and outlive this local object.
    SignalingService signaling(service().baseUrl() + QStringLiteral("/"), *harness_.auth, *harness_.notifier,
                               *harness_.store, harness_.log, harness_.clock);
    ASSERT_TRUE(harness_.connect(signaling));
    EXPECT_EQ(service().received(QStringLiteral("/ws")).size(), 1);
    // The service address starts with http and the socket address with ws, so the expected text is
    // derived by exchanging the scheme.
    const QString socketUrl = QString(service().baseUrl()).replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    EXPECT_EQ(logged(QStringLiteral("Connecting to signaling server: ") + socketUrl + QStringLiteral("/ws")), 1);
}

// A service that takes the connection and never answers the upgrade holds no connect for good.
TEST_F(SignalingServiceTest, AnUnansweredUpgradeFailsAfterFifteenSecondsAndIsRetried) {
    // A plain TCP server accepts the connection but knows nothing of WebSocket, so the upgrade
    // request stays without an answer.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    int accepted = 0;
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] { ++accepted; });
    SignalingService signaling(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), *harness_.auth,
                               *harness_.notifier, *harness_.store, harness_.log, harness_.clock);
    // Both callers below share one attempt, and this count shows that its failure is announced
    // once, not once per caller.
    int failures = 0;
    QObject::connect(&signaling, &SignalingService::connectionStateChanged, &signaling,
                     [&](bool connected) { failures += connected ? 0 : 1; });

    const testing::TaskProbe<std::expected<void, SignalingError>> first(signaling.connect());
    // The TCP connection must exist before the second connect call, so that this call meets an
    // attempt already under way.
    ASSERT_TRUE(waitUntil([&] { return accepted == 1; }));
    const testing::TaskProbe<std::expected<void, SignalingError>> joined(signaling.connect());
    // Up to 14999 ms the attempt may still succeed; the next millisecond completes the 15 s and
    // must end it for both callers.
    harness_.clock.advance(14999ms);
    EXPECT_FALSE(first.settled());
    harness_.clock.advance(1ms);
    ASSERT_TRUE(first.settled() && joined.settled());
    EXPECT_EQ(first.value().error().message, QStringLiteral("Signaling connection timed out"));
    // The second caller gets the result of the running attempt, including its error, rather than
    // opening a socket of its own.
    EXPECT_EQ(joined.value().error(), first.value().error());
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(logged(QStringLiteral("Failed to connect to signaling server: Signaling connection timed out")), 1);

    // A timeout counts as an ordinary failure, so the first retry follows after 1 s and shows up
    // as a second TCP connection.
    harness_.clock.advance(1s);
    EXPECT_TRUE(waitUntil([&] { return accepted == 2; }));
    // Ends the second attempt, which this server would leave unanswered just like the first.
    signaling.close();
}

// Reconnecting without a token would refresh nothing and sign out again every 30 s, even a sign-in
// under way; the client waits for the next sign-in instead.
TEST_F(SignalingServiceTest, AfterAForcedLogoutSignalingWaitsForTheNextSignIn) {
    // A way in which the session is lost. The checks after it are the same, since both must end
    // with the client waiting for a sign-in.
    struct Case {
        const char* name;
        std::function<void()> loseTheSession;  // while connected; the sign-out comes by the next reconnect
    };
    // In the first case the token is gone before the socket drops. In the second the tokens are
    // revoked and 61 of the 120 s have passed, so the client finds out only when it reconnects and
    // its refresh is rejected.
    const Case cases[] = {
        {"signed out while connected", [&] { harness_.auth->forceLogoutDueToExpiredToken(); }},
        {"refresh rejected at the reconnect",
         [&] {
             service().revokeTokens(false, true);
             harness_.clock.advance(61s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two minutes of validity on the driven clock, which earlier cases moved ahead of the double's.
        const qint64 ahead = harness_.clock.now().toSecsSinceEpoch() - QDateTime::currentSecsSinceEpoch();
        // The lifetime counts from the double's clock. If the driven clock is 200 s ahead, 320 s
        // are requested, which leaves 120 s as the client sees it.
        harness_.signInDirectly({{"access_ttl_s", ahead + 120}});
        const auto signaling = registeredViewer();
        ASSERT_NE(signaling, nullptr);
        // Reads the whole log and not only the signaling lines, as the line about the expired
        // token is counted here through the full log.
        const auto count = [&](const QString& text) { return harness_.logLines().filter(text).size(); };
        const qsizetype logouts = count(QStringLiteral("Token expired, forcing logout"));
        const qsizetype replays = logged(QStringLiteral("Replayed signaling registration after reconnect"));
        const qsizetype parked = logged(QStringLiteral("Signed out; reconnecting after the next sign-in"));
        c.loseTheSession();
        // One dropped socket shows that losing the session did not close the connection by itself;
        // the client notices at the reconnect 1 s later.
        ASSERT_EQ(service().dropSignaling(), 1);
        ASSERT_TRUE(waitUntil([&] { return !signaling->isConnected(); }));
        harness_.clock.advance(1s);
        ASSERT_TRUE(waitUntil([&] { return !harness_.notifier->state().accessToken; }));

        // Taken after the sign-out has been seen, so that the attempts of the reconnect itself are
        // not counted as new ones.
        const qsizetype attempts = logged(QStringLiteral("Connecting to signaling server"));
        // Stands for a sign-in under way. Another forced logout would end the loading state, so
        // finding it unchanged two minutes later shows that there was none.
        harness_.notifier->setLoading();
        // Two minutes cover four waits of 30 s, so a retry timer still running would have started
        // several attempts.
        harness_.clock.advance(2min);
        EXPECT_EQ(logged(QStringLiteral("Connecting to signaling server")), attempts);
        EXPECT_TRUE(harness_.notifier->state().loading);
        EXPECT_EQ(count(QStringLiteral("Token expired, forcing logout")), logouts + 1);
        EXPECT_EQ(logged(QStringLiteral("Signed out; reconnecting after the next sign-in")), parked + 1);

        // The sign-in brings the connection back with its registration.
        harness_.signInDirectly();
        // No connect or registration call is made here: the sign-in alone opens the socket, and
        // the remembered registration is replayed once.
        EXPECT_TRUE(waitUntil([&] { return signaling->clientId().has_value(); }));
        EXPECT_EQ(logged(QStringLiteral("Replayed signaling registration after reconnect")), replays + 1);
    }
}

// Normally a message goes to the listeners or into the cache. A hold on one peer and session makes
// its messages do both, until the offers are taken, the session ends or the pending messages are
// cleared.
TEST_F(SignalingServiceTest, AHeldSessionsOfferAndCandidatesWaitDespiteListenersUntilTakenOrTheSessionEnds) {
    const auto signaling = registeredViewer();
    ASSERT_NE(signaling, nullptr);
    const QString clientId = *signaling->clientId();
    // A listener is connected for the whole test, since without one the messages would be cached
    // even without a hold.
    int received = 0;
    QObject::connect(signaling.get(), &SignalingService::messageReceived, signaling.get(),
                     [&](const SignalingMessage&) { ++received; });
    // The payload names the peer under both from_id and peer_id, so one template serves for
    // offers, candidates and the end of a session.
    const auto deliver = [&](const QString& type, const QString& session) {
        const QString json =
            QStringLiteral(R"({"type":"%1","payload":{"from_id":"h","peer_id":"h","session_id":"%2","sdp":"v=0"}})")
                .arg(type, session);
        ASSERT_TRUE(service().sendSignalingText(clientId, json));
    };
    const auto deliverAll = [&](std::initializer_list<std::pair<QString, QString>> messages) {
        // The target is fixed before anything is sent. Waiting for the listener to reach it makes
        // sure the messages were handled before the caches are examined.
        const int expected = received + static_cast<int>(messages.size());
        for (const auto& [type, session] : messages) deliver(type, session);
        ASSERT_TRUE(waitUntil([&] { return received == expected; })) << "every message still reaches the listeners";
    };

    // Only s1 is held. Of the three messages delivered next, its offer and its candidate are kept,
    // while the offer for s2 reaches the listener alone.
    signaling->holdSessionMessages(QStringLiteral("h"), QStringLiteral("s1"));
    deliverAll({{"SdpOffer", "s1"}, {"IceCandidate", "s1"}, {"SdpOffer", "s2"}});
    EXPECT_EQ(signaling->consumePendingSdpOffers().size(), 1);
    EXPECT_EQ(signaling->consumePendingIceCandidates().size(), 1);
    deliverAll({{"SdpOffer", "s1"}});
    EXPECT_TRUE(signaling->consumePendingSdpOffers().isEmpty()) << "taking the offers ends the hold";

    // The offer that follows SessionEnded must not be kept, or a later session could pick up an
    // offer for one that is already over.
    signaling->holdSessionMessages(QStringLiteral("h"), QStringLiteral("s1"));
    deliverAll({{"SessionEnded", "s1"}, {"SdpOffer", "s1"}});
    EXPECT_TRUE(signaling->consumePendingSdpOffers().isEmpty()) << "an ended session's messages are not kept";

    // Clearing removes the hold as well as the messages, so the offer delivered afterwards is not
    // cached.
    signaling->holdSessionMessages(QStringLiteral("h"), QStringLiteral("s1"));
    signaling->clearPendingMessages();
    deliverAll({{"SdpOffer", "s1"}});
    EXPECT_TRUE(signaling->consumePendingSdpOffers().isEmpty());
}

// The first ping is due after one full interval, not directly on connecting, and the timer must
// stop with the connection.
TEST_F(SignalingServiceTest, PingsEveryTwentyFiveSecondsWhileConnected) {
    const auto signaling = registeredViewer();
    ASSERT_NE(signaling, nullptr);
    // The registration frame would otherwise be counted as the first of the awaited frames.
    service().clearSignalingFrames();
    const QString ping = QStringLiteral(R"({"type":"Ping","payload":null})");
    harness_.clock.advance(24999ms);
    harness_.clock.advance(1ms);
    EXPECT_EQ(harness_.waitForFrames(1), QStringList{ping});
    harness_.clock.advance(25s);
    EXPECT_EQ(harness_.waitForFrames(2), (QStringList{ping, ping}));
    signaling->close();
    // Two more intervals pass after close. A timer still running would have fired twice, so the
    // count of two frames shows it was stopped.
    harness_.clock.advance(50s);
    EXPECT_EQ(service().signalingFrames().size(), 2);
}

// Follows messages along their three ways: cached while nobody listens, passed to listeners once
// there are some, or used up by the service itself.
TEST_F(SignalingServiceTest, IncomingMessagesAreConsumedCachedOrHandedToListeners) {
    const auto signaling = registeredViewer();
    ASSERT_NE(signaling, nullptr);
    const QString clientId = *signaling->clientId();
    const auto deliver = [&](const char* json) {
        ASSERT_TRUE(service().sendSignalingText(clientId, QString::fromUtf8(json)));
    };
    // No listener is connected yet, so the offers are cached. Five go into room for four, and s0
    // is dropped as the oldest.
    for (int i = 0; i < 5; ++i) {
        deliver(QStringLiteral(R"({"type":"SdpOffer","payload":{"from_id":"h","session_id":"s%1","sdp":"v=0"}})")
                    .arg(i)
                    .toUtf8()
                    .constData());
    }
    deliver(R"({"type":"IceCandidate","payload":{"from_id":"h","candidate":"c"}})");
    // The text is 26 bytes long, and the log gives that number without the text, which contains a
    // token.
    deliver(R"(not json at all; token=abc)");
    deliver(R"({"type":"Pong","payload":null})");
    // Frames are handled in the order sent, so once this line is logged the five offers and the
    // candidate before it have been handled too.
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("Failed to parse signaling message")) == 1; }));
    EXPECT_EQ(logged(QStringLiteral("[WARN] [SignalingService] Failed to parse signaling message; bytes=26")), 1);
    // One unreadable frame is logged and skipped; it does not cost the connection.
    EXPECT_TRUE(signaling->isConnected());

    const QList<SignalingMessage> offers = signaling->consumePendingSdpOffers();
    // The oldest remaining offer is s1, and the candidate has a cache of its own that the offers
    // do not push out.
    ASSERT_EQ(offers.size(), 4);
    EXPECT_EQ(offers.front().payload.value(u"session_id").toString(), QStringLiteral("s1"));
    EXPECT_EQ(signaling->consumePendingIceCandidates().size(), 1);
    // Taking the offers empties the cache, so no offer can be processed twice.
    EXPECT_TRUE(signaling->consumePendingSdpOffers().isEmpty());

    QList<SignalingMessage> received;
    // From here on messages go to this listener, so the offer for s9 is expected in the list and
    // not in the cache.
    QObject::connect(signaling.get(), &SignalingService::messageReceived, signaling.get(),
                     [&](const SignalingMessage& message) { received.append(message); });
    deliver(R"({"type":"SdpOffer","payload":{"from_id":"h","session_id":"s9","sdp":"v=0"}})");
    deliver(R"({"type":"ConnectionResponse","payload":{"host_id":"h","accepted":true,"session_id":"s9"}})");
    deliver(R"({"type":"Error","payload":{"code":"rate_limited","message":"slow down"}})");
    deliver(R"({"type":"Pong","payload":null})");
    deliver(R"({"type":"Custom"})");
    // Five messages are sent but four arrive, because Pong is used up by the service. An unknown
    // type such as Custom is passed on.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 4; }));
    EXPECT_EQ(received[0].type, QStringLiteral("SdpOffer"));
    EXPECT_EQ(received[2].payload.value(u"code").toString(), QStringLiteral("rate_limited"));
    EXPECT_EQ(received[3].type, QStringLiteral("Custom"));
    EXPECT_TRUE(signaling->consumePendingSdpOffers().isEmpty());
    // The accepted response is handed on and also remembered: from it the service knows s9 as the
    // session agreed with h.
    EXPECT_EQ(signaling->acceptedSessionIdFor("h"), QStringLiteral("s9"));
    // The log holds the general text chosen by the error code, not the server's own "slow down".
    EXPECT_EQ(logged(QStringLiteral(
                  "[WARN] [SignalingService] Server signaling error received: The server rejected the request.")),
              1);

    deliver(R"({"type":"PeerDisconnected","payload":{"peer_id":"h","session_id":"s9","final_disconnect":true}})");
    // A final disconnect for the same peer and session clears the remembered session, and the
    // message still reaches the listener.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 5; }));
    EXPECT_FALSE(signaling->acceptedSessionIdFor("h"));

    // An explicit authentication error signs the user out and is not handed on.
    deliver(R"({"type":"Error","payload":{"code":"Token_Expired","message":"expired"}})");
    // Waiting for the sign-out comes first, as the count of five received messages would also hold
    // before the error had arrived.
    ASSERT_TRUE(waitUntil([&] { return !harness_.notifier->state().user.has_value(); }));
    EXPECT_EQ(received.size(), 5);
    EXPECT_FALSE(signaling->isConnected());
    EXPECT_EQ(logged(QStringLiteral("[WARN] [SignalingService] Token expired or invalid, forcing logout")), 1);
}

// An end of session must not get lost while the connection is down, so it is queued until a
// registration is committed and the service can take it.
TEST_F(SignalingServiceTest, SessionEndsWaitForTheServiceAcrossReconnects) {
    auto signaling = harness_.makeService();
    // Queued while no registration is committed; sent once one is.
    signaling->endSession("host-a", "s1");
    // The same peer and session again. Only one EndSession for s1 appears in the frames below, so
    // the queue keeps no duplicates.
    signaling->endSession("host-a", "s1");
    ASSERT_TRUE(harness_.connect(*signaling));
    // The socket is open but not registered, so this one has to wait as well. Its task settles
    // only after the registration that follows.
    const testing::TaskProbe<std::expected<void, SignalingError>> waited(signaling->endSessionAndWait("host-b", "s2"));
    ASSERT_TRUE(harness_.registerViewer(*signaling));
    const QString clientId = *signaling->clientId();
    ASSERT_TRUE(waitUntil([&] { return waited.settled(); }));
    EXPECT_TRUE(waited.value().has_value());
    // The queued ends are sent in the order they were requested, s1 before s2.
    const QStringList ends = service().signalingFrames(clientId).filter(QStringLiteral("EndSession"));
    EXPECT_EQ(ends, (QStringList{R"({"type":"EndSession","payload":{"target_id":"host-a","session_id":"s1"}})",
                                 R"({"type":"EndSession","payload":{"target_id":"host-b","session_id":"s2"}})"}));

    // Without an acknowledgement the wait ends after 8 s; a cancellation or a close ends it first.
    service().dropSignaling();
    ASSERT_TRUE(waitUntil([&] { return !signaling->isConnected(); }));
    // Begun while disconnected, so no acknowledgement can come. The wait is over at exactly 8 s on
    // the driven clock, with an error that tells the caller to reconnect.
    const testing::TaskProbe<std::expected<void, SignalingError>> unanswered(signaling->endSessionAndWait("h", "s3"));
    harness_.clock.advance(7999ms);
    EXPECT_FALSE(unanswered.settled());
    harness_.clock.advance(1ms);
    ASSERT_TRUE(unanswered.settled());
    EXPECT_EQ(unanswered.value().error().message,
              QStringLiteral("Previous session teardown was not acknowledged; reconnect to retry"));

    // Ends one wait from outside without touching the others: s4 is cancelled while s5 goes on
    // waiting until the close.
    const auto cancellation = std::make_shared<AsyncEvent>();
    const testing::TaskProbe<std::expected<void, SignalingError>> cancelled(
        signaling->endSessionAndWait("h", "s4", cancellation));
    const testing::TaskProbe<std::expected<void, SignalingError>> closed(signaling->endSessionAndWait("h", "s5"));
    cancellation->set();
    EXPECT_EQ(cancelled.value().error().message, QStringLiteral("Session handover was cancelled"));
    // Closing must settle the waits still open, or their callers would hang with no connection
    // left to answer them. Each cause has its own error text.
    signaling->close();
    EXPECT_EQ(closed.value().error().message, QStringLiteral("Signaling closed during handover"));
    // Without a peer id there is nobody to address, so the call fails by itself, with no
    // acknowledgement or timer involved.
    EXPECT_EQ(waitWithin(signaling->endSessionAndWait("", "s6"))->error().message,
              QStringLiteral("Cannot retire an unidentified or disposed session"));
}

// The upload address comes in a message, so the client compares it with its own service before it
// sends any logs there.
TEST_F(SignalingServiceTest, LogsAreUploadedOnlyToTheServiceItselfOverTls) {
    // The default TLS configuration applies to the whole process. It is kept here and put back at
    // the end, so that other tests are not affected.
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration::setDefaultConfiguration(harness_.trustingDouble());
    const auto signaling = registeredViewer(true);
    ASSERT_NE(signaling, nullptr);
    const QString clientId = *signaling->clientId();
    const auto requestLogs = [&](const QString& url) {
        ASSERT_TRUE(service().sendSignaling(
            clientId,
            {{"type", "RequestLogs"},
             {"payload", QJsonObject{{"request_id", "r1"}, {"upload_url", url}, {"upload_token", "upload-secret"}}}}));
    };
    // Three requests on one socket: a foreign host, the service's own host without TLS, and the
    // service over TLS. Only the last may lead to an upload.
    requestLogs(QStringLiteral("https://elsewhere.example/api/diagnostics/upload"));
    requestLogs(service().baseUrl() + QStringLiteral("/api/diagnostics/upload"));
    requestLogs(service().tlsBaseUrl() + QStringLiteral("/api/diagnostics/upload"));
    const QJsonArray uploads = service().waitForRequests(QStringLiteral("/api/diagnostics/upload"), 1);
    // Exactly one upload, although two of the three addresses name the service's host and path.
    ASSERT_EQ(uploads.size(), 1);
    // The upload is authorised with the token from the request, not with the user's access token.
    EXPECT_EQ(uploads[0].toObject().value(u"headers").toObject().value(u"authorization").toString(),
              QStringLiteral("Bearer upload-secret"));
    EXPECT_EQ(
        logged(QStringLiteral("Refused diagnostic log upload to an address outside the service: elsewhere.example")),
        1);
    // The host is the right one here, so this refusal is due to the address without TLS. The log
    // names just the host, with neither path nor token.
    EXPECT_EQ(logged(QStringLiteral("Refused diagnostic log upload to an address outside the service: 127.0.0.1")), 1);
    QSslConfiguration::setDefaultConfiguration(previous);
}

// Two limits keep the queue small, by number and by age. Time is passed in with each call, so the
// test needs no clock.
TEST(EndSessionQueue, KeepsTheNewest256ForTenMinutes) {
    EndSessionQueue queue;
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    // The 257th entry pushes out the oldest, "0", which leaves "1" at the front.
    for (int i = 0; i < 257; ++i) EXPECT_TRUE(queue.enqueue("h", QString::number(i), start));
    // A duplicate of peer and session is reported with false and does not push anything out, so
    // the size stays at 256.
    EXPECT_FALSE(queue.enqueue("h", "256", start));
    ASSERT_EQ(queue.intents().size(), 256U);
    EXPECT_EQ(queue.intents().front().sessionId, QStringLiteral("1"));
    // One second younger than the rest. The queue is full, so adding it removes "1" and the size
    // does not change.
    queue.enqueue("h", "late", start + 1s);
    // The older entries are exactly 600 s old now and are kept, so the limit of ten minutes is
    // inclusive.
    queue.prune(start + 600s);
    EXPECT_EQ(queue.intents().size(), 256U);
    // One millisecond later 255 entries are too old and go together. "late" is 599.001 s old and
    // stays.
    queue.prune(start + 600s + 1ms);
    ASSERT_EQ(queue.intents().size(), 1U);
    EXPECT_EQ(queue.intents().front().sessionId, QStringLiteral("late"));
    // Entries are removed by a key made from peer and session, and true tells that there was one
    // to remove.
    EXPECT_TRUE(queue.remove(endSessionKey("h", "late")));
}

}  // namespace
}  // namespace lumaris::app
