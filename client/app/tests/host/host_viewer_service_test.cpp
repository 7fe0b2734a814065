/*
 * Plays viewers against host mode through one harness: a test scripts the doubles, starts hosting,
 * sends signaling messages as a viewer would, and then checks what the host answered, logged,
 * recorded in its registry and asked of the media and GameStream doubles. Anything that must shape
 * startup, such as the signaling server or a replaced circuit, is set before startHosting().
 * Delays are stepped by hand with h.advance(), while waitUntil() and awaitSentByHost() bridge work
 * that finishes asynchronously. Negative checks therefore follow a wait for some later effect,
 * since an absence proves nothing while messages are still under way.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QJsonDocument>
#include <QJsonValue>

#include "await_task.hpp"
#include "host_viewer_harness.hpp"
#include "native_host_relay.hpp"
#include "qt_printers.hpp"

// Admission, the WebRTC fallback and the capture-circuit gate of host mode, with the service
// double carrying the messages of viewers that the test plays.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// The initializer runs before main() enters the tests, so the variable is already in the
// environment when host code first reads it. The constant itself is never read, hence
// maybe_unused.
[[maybe_unused]] const bool kSyntheticDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

// Shared fixture. gtest builds a new one for each test, so the harness starts with no recorded
// messages and tests can index the host's answers from zero.
class HostViewerServiceTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a harness that
    // did not start. TearDown still runs in that case.
    void SetUp() override { ASSERT_TRUE(h.start()); }
    void TearDown() override { h.stopHosting(); }

    // Matches a substring anywhere in the log so far, so a line written before the call satisfies
    // it too. A test that expects the same text repeatedly has to compare counts instead.
    bool logged(const QString& text) {
        return waitUntil([&] { return !h.hostLog().filter(text).isEmpty(); });
    }
    // Admits a GameStream-first viewer and waits for its acceptance.
    QJsonObject admitGameStreamViewer(const QString& viewerId, const QString& sessionId) {
        // The answers already sent are counted first so that the returned one belongs to this
        // request. On a second call before is 1, so it waits for two answers and returns
        // responses[1].
        const int before = h.sentByHost(QStringLiteral("ConnectionResponse")).size();
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(viewerId, sessionId, true));
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), before + 1));
        const auto responses = h.sentByHost(QStringLiteral("ConnectionResponse"));
        // A refusal is returned just like an acceptance, so callers check "accepted" themselves.
        // If no answer came, the empty object makes their comparisons fail instead of indexing
        // past the end of the list.
        return responses.size() > before ? responses[before] : QJsonObject{};
    }

    // The native host's grant lasts the longest lifetime App accepts, counted from the native host's
    // clock; App checks it against its own, so that clock is set a little ahead before each grant.
    void keepAheadOfTheNativeHost() { h.clock.setNow(QDateTime::currentDateTime().addMSecs(1000)); }

    testing::HostViewerHarness h;
};

// The first request is held pending by a sleeping display, which gives the test time to send a
// duplicate and a competing session before the four-second limit refuses the original.
TEST_F(HostViewerServiceTest,
       APendingViewersDuplicateIsDroppedItsNewSessionRefusedAndASleepingDisplayRefusesAfterFourSeconds) {
    ASSERT_TRUE(h.startHosting());
    // Far more asleep readings than the wait uses up, so the display never wakes during this test.
    h.asleepReads = 1000;
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(QStringLiteral("viewer-1"), "s1"));
    // Waiting for this line makes sure s1 is already pending when the next two requests arrive;
    // otherwise they would not exercise the pending case.
    ASSERT_TRUE(logged(QStringLiteral("macOS display is asleep; waking it before capture starts")));

    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(QStringLiteral("viewer-1"), "s1"));
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(QStringLiteral("viewer-1"), "s2"));
    // The first answer names s2 although the duplicate of s1 was sent before it, which shows that
    // the duplicate was passed over without a reply.
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
    EXPECT_EQ(h.sentByHost(QStringLiteral("ConnectionResponse"))[0],
              (QJsonObject{{"viewer_id", "viewer-1"}, {"accepted", false}, {"session_id", "s2"}}));
    EXPECT_TRUE(
        logged(QStringLiteral("Rejecting viewer-1/s2 because pending epoch s1 has not been retired by signaling")));
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Connecting; }));

    // The two steps straddle the limit: 3900 ms is still inside it, and 3900 + 200 = 4100 ms is
    // past it.
    h.advance(3900ms);
    EXPECT_EQ(h.sentByHost(QStringLiteral("ConnectionResponse")).size(), 1) << "still waking at 3.9 s";
    h.advance(200ms);
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 2));
    EXPECT_EQ(h.sentByHost(QStringLiteral("ConnectionResponse"))[1],
              (QJsonObject{{"viewer_id", "viewer-1"}, {"accepted", false}, {"session_id", "s1"}}));
    EXPECT_TRUE(logged(QStringLiteral("Rejecting connection because the host display did not wake")));
    // Three requests, two answers: the refusal of s2 and the late refusal of s1.
    EXPECT_EQ(h.sentByHost(QStringLiteral("ConnectionResponse")).size(), 2) << "the duplicate got no answer";
    EXPECT_EQ(h.power.displayCleared, 1) << "the refusal of the only viewer released the display";
    EXPECT_FALSE(h.registry->isKnownViewer(QStringLiteral("viewer-1")));
    EXPECT_TRUE(h.media.calls.isEmpty());
}

TEST_F(HostViewerServiceTest, ADisplayThatWakesAfterSomePollsAdmitsTheViewerOnWebRtc) {
    ASSERT_TRUE(h.startHosting());
    // Three asleep readings and then an awake one, all within the 700 ms advanced below and so
    // well inside the four-second limit.
    h.asleepReads = 3;
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(QStringLiteral("viewer-1"), "s1"));
    ASSERT_TRUE(logged(QStringLiteral("macOS display is asleep; waking it before capture starts")));
    h.advance(700ms);
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
    // Compared as a whole object: an acceptance on WebRTC carries the GameStream fields as
    // explicit nulls, while a refusal has just the three fields seen in the previous test.
    EXPECT_EQ(h.sentByHost(QStringLiteral("ConnectionResponse"))[0],
              (QJsonObject{{"viewer_id", "viewer-1"},
                           {"accepted", true},
                           {"session_id", "s1"},
                           {"gamestream_launch_token", QJsonValue::Null},
                           {"gamestream_expires_at_ms", QJsonValue::Null},
                           {"gamestream_host_id", QJsonValue::Null}}));
    EXPECT_TRUE(logged(QStringLiteral("macOS display woke; continuing remote connection")));
    // Waited for separately, because the answer to the viewer can be seen before the media double
    // has recorded the start.
    EXPECT_TRUE(waitUntil([&] { return h.media.calls == QStringList{"start viewer-1/s1"}; }))
        << h.media.calls.join(u',').toStdString();
    EXPECT_EQ(h.registry->webRtcViewerId(), QStringLiteral("viewer-1"));
}

TEST_F(HostViewerServiceTest, AGameStreamFirstViewerOverTlsIsAuthorizedByTheNativeHostAndFallsBackOnce) {
    // Passes the double's calls on to the native library, so the grant checked below is issued by
    // real code rather than by a scripted answer.
    ASSERT_TRUE(testing::relayToNativeHost(*h.gameStream)) << "liblumaris_native cannot be opened";
    ASSERT_TRUE(h.startHosting());
    keepAheadOfTheNativeHost();
    const QJsonObject accepted = admitGameStreamViewer(QStringLiteral("viewer-gs"), QStringLiteral("s1"));
    EXPECT_EQ(accepted.value(u"accepted"), true);
    EXPECT_EQ(accepted.value(u"session_id"), "s1");
    EXPECT_EQ(accepted.value(u"gamestream_launch_token").toString().size(), 43);
    // Read after the answer has arrived. Any delay in the exchange only shortens the remaining
    // lifetime, so it cannot push the expiry over the upper bound.
    const auto now = QDateTime::currentMSecsSinceEpoch();
    const auto expires = accepted.value(u"gamestream_expires_at_ms").toInteger();
    EXPECT_GT(expires, now);
    EXPECT_LE(expires, now + 61'000);
    // The id the viewer names this host by in its GameStream requests.
    EXPECT_EQ(accepted.value(u"gamestream_host_id").toString(), *h.signaling->clientId());
    EXPECT_TRUE(h.registry->isGameStreamViewer(QStringLiteral("viewer-gs")));
    EXPECT_TRUE(h.media.calls.isEmpty()) << "no WebRTC offer before the fallback";

    const QJsonObject fallback{{"viewer_id", "viewer-gs"}, {"session_id", "s1"}, {"reason", "decoder failed"}};
    h.sendFromViewer(QStringLiteral("StartWebRtcFallback"), fallback);
    // The same message again. By now the viewer has left GameStream, so the repeat must be
    // ignored.
    h.sendFromViewer(QStringLiteral("StartWebRtcFallback"), fallback);
    // This line is logged for the second message, so once it appears both have been handled and
    // the exact list of calls below proves that WebRTC started once.
    ASSERT_TRUE(logged(QStringLiteral("Ignoring WebRTC fallback for non-GameStream or stale session viewer-gs/s1")));
    EXPECT_EQ(h.media.calls, (QStringList{"watch viewer-gs/s1", "start viewer-gs/s1"}));
    // Moving to WebRTC withdraws the GameStream grant, and the ignored repeat does not withdraw it
    // again.
    EXPECT_EQ(h.gameStream->count("revoke"), 1u);
    EXPECT_EQ(h.registry->webRtcViewerId(), QStringLiteral("viewer-gs"));
    EXPECT_FALSE(h.registry->isGameStreamViewer(QStringLiteral("viewer-gs")));
}

// A viewer whose launch spent its grant asks again in a new session: refused while its first
// session lasts, admitted with a fresh grant once that session has ended.
TEST_F(HostViewerServiceTest, AGameStreamViewerIsGrantedAfreshOnceItsPreviousSessionEnded) {
    ASSERT_TRUE(testing::relayToNativeHost(*h.gameStream)) << "liblumaris_native cannot be opened";
    ASSERT_TRUE(h.startHosting());
    keepAheadOfTheNativeHost();
    const QString viewer = QStringLiteral("viewer-gs");
    const QJsonObject first = admitGameStreamViewer(viewer, QStringLiteral("s1"));
    ASSERT_EQ(first.value(u"accepted"), true);

    // The helper returns the refusal here. Its counting of earlier answers matters, since the
    // acceptance of s1 is still first in the list.
    const QJsonObject refused = admitGameStreamViewer(viewer, QStringLiteral("s2"));
    EXPECT_EQ(refused, (QJsonObject{{"viewer_id", viewer}, {"accepted", false}, {"session_id", "s2"}}));
    EXPECT_TRUE(logged(QStringLiteral("Rejecting duplicate connection request from active viewer viewer-gs")));

    // A final, unrecoverable disconnect retires the viewer without the clock being advanced,
    // unlike the recoverable ones further down, which start a grace period.
    h.sendFromViewer(QStringLiteral("PeerDisconnected"), {{"peer_id", viewer},
                                                          {"session_id", "s1"},
                                                          {"final_disconnect", true},
                                                          {"recoverable", false},
                                                          {"reason", "session_ended"}});
    // The new request must wait for this: while the registry still knows the viewer, s3 would be
    // refused as a duplicate just as s2 was.
    ASSERT_TRUE(waitUntil([&] { return !h.registry->isKnownViewer(viewer); }));
    keepAheadOfTheNativeHost();
    const QJsonObject again = admitGameStreamViewer(viewer, QStringLiteral("s3"));
    EXPECT_EQ(again.value(u"accepted"), true);
    EXPECT_EQ(again.value(u"session_id"), "s3");
    EXPECT_EQ(again.value(u"gamestream_launch_token").toString().size(), 43);
    EXPECT_NE(again.value(u"gamestream_launch_token"), first.value(u"gamestream_launch_token"));
    EXPECT_EQ(h.gameStream->count("revoke"), 1u) << "the first grant was withdrawn with its session";
    EXPECT_TRUE(h.registry->isGameStreamViewer(viewer));
}

TEST_F(HostViewerServiceTest, GameStreamFirstOverPlainSignalingStaysOnWebRtc) {
    // Switches to the plain address before hosting starts, as the host decides on GameStream by
    // whether its signaling channel uses TLS.
    h.useSignalingServer(h.service->baseUrl());
    ASSERT_TRUE(h.startHosting());
    h.sendFromViewer(QStringLiteral("ConnectionRequest"),
                     h.connectionRequest(QStringLiteral("viewer-1"), QStringLiteral("s1"), true));
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
    EXPECT_EQ(h.sentByHost(QStringLiteral("ConnectionResponse"))[0].value(u"gamestream_launch_token"),
              QJsonValue::Null);
    EXPECT_TRUE(
        logged(QStringLiteral("GameStream-first was authorized by signaling, but the signaling channel is not "
                              "TLS-protected; starting WebRTC")));
    // The native host was not even asked for a grant, so there is none to withdraw later.
    EXPECT_EQ(h.gameStream->count("authorize"), 0u);
}

TEST_F(HostViewerServiceTest, AFallbackWithAnUnsupportedCodecEndsTheSession) {
    ASSERT_TRUE(h.startHosting());
    admitGameStreamViewer(QStringLiteral("viewer-gs"), QStringLiteral("s1"));
    // Same message as a normal fallback plus a "codec" field. The host does not pick another
    // codec; it ends the session and tells the viewer with EndSession.
    h.sendFromViewer(QStringLiteral("StartWebRtcFallback"),
                     {{"viewer_id", "viewer-gs"}, {"session_id", "s1"}, {"reason", "x"}, {"codec", "vp9"}});
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("EndSession"), 1));
    EXPECT_EQ(h.sentByHost(QStringLiteral("EndSession"))[0],
              (QJsonObject{{"target_id", "viewer-gs"}, {"session_id", "s1"}}));
    EXPECT_TRUE(logged(QStringLiteral("Ignoring unsupported WebRTC fallback codec vp9")));
    EXPECT_TRUE(logged(QStringLiteral(
        "Retiring accepted signaling pair (viewer=viewer-gs session=s1 reason=unsupported_webrtc_fallback_codec)")));
    EXPECT_FALSE(h.media.calls.contains(QStringLiteral("start viewer-gs/s1")));
    EXPECT_TRUE(waitUntil([&] { return !h.registry->isKnownViewer(QStringLiteral("viewer-gs")); }));
}

// Both viewers meet the same circuit state. The plain WebRTC request is refused at once, while the
// GameStream-first one is accepted.
TEST_F(HostViewerServiceTest, AnOpenCircuitRefusesAdmissionButQueuesGameStreamBehindAHealthyTransition) {
    ASSERT_TRUE(h.startHosting());
    h.scriptedCircuit.health = {.transitionInFlight = true};
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(QStringLiteral("viewer-w"), "s1"));
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
    EXPECT_EQ(h.sentByHost(QStringLiteral("ConnectionResponse"))[0].value(u"accepted"), false);
    EXPECT_TRUE(logged(QStringLiteral("Rejecting viewer-w while the macOS capture circuit is open: ")));

    const QJsonObject accepted = admitGameStreamViewer(QStringLiteral("viewer-gs"), QStringLiteral("s2"));
    EXPECT_EQ(accepted.value(u"accepted"), true);
    EXPECT_TRUE(h.sentByHost(QStringLiteral("SessionUnavailable")).isEmpty()) << "admission never sends it";
}

// The breaker of the library in this process, opened by a failure report through its exports.
TEST_F(HostViewerServiceTest, AFallbackWhileTheRealBreakerBacksOffTellsTheViewerWhenToRetry) {
    NativeBridge native(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH));
    ASSERT_TRUE(native.initialize());
    NativeHostCaptureCircuit nativeCircuit(native);
    // Replaces the scripted circuit and has to be set before startHosting(), so that the host
    // consults the native breaker from the start.
    h.circuit = &nativeCircuit;
    h.useSignalingServer(h.service->tlsBaseUrl());
    ASSERT_TRUE(h.startHosting());
    admitGameStreamViewer(QStringLiteral("viewer-gs"), QStringLiteral("s1"));

    using ReportFailure = void (*)(std::uint64_t, std::uint32_t, std::int32_t);
    // RTLD_NOLOAD opens nothing new: it returns a handle to the copy that the bridge has already
    // loaded, or null if there is none. The failure below thus reaches the same breaker state that
    // the host reads.
    void* library = dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    const auto reportFailure =
        reinterpret_cast<ReportFailure>(dlsym(library, "lumaris_macos_capture_health_report_failure"));
    // Reported after the viewer was admitted, so the circuit opens between the acceptance and the
    // fallback request.
    reportFailure(0, 2, 0);

    h.sendFromViewer(QStringLiteral("StartWebRtcFallback"),
                     {{"viewer_id", "viewer-gs"}, {"session_id", "s1"}, {"reason", "x"}});
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SessionUnavailable"), 1));
    const QJsonObject unavailable = h.sentByHost(QStringLiteral("SessionUnavailable"))[0];
    EXPECT_EQ(unavailable.value(u"target_id"), "viewer-gs");
    EXPECT_EQ(unavailable.value(u"session_id"), "s1");
    EXPECT_EQ(unavailable.value(u"reason"), "capture_subsystem_unhealthy");
    // The remaining delay shrinks in real time after the report, so a range is checked: up to 90
    // s, with just under 5 s allowed for the messages to travel.
    EXPECT_GT(unavailable.value(u"retry_after_ms").toInteger(), 85'000);
    EXPECT_LE(unavailable.value(u"retry_after_ms").toInteger(), 90'000);
    EXPECT_TRUE(
        logged(QStringLiteral("Suppressing WebRTC fallback for viewer-gs while the macOS capture circuit is "
                              "open: ")));
    EXPECT_TRUE(waitUntil([&] { return !h.registry->isKnownViewer(QStringLiteral("viewer-gs")); }));
    // SessionUnavailable takes the place of EndSession here, so the viewer gets one message, with
    // the retry delay, and not two.
    EXPECT_TRUE(h.sentByHost(QStringLiteral("EndSession")).isEmpty());
    // Gives back the reference taken by dlopen above; the bridge still holds its own.
    dlclose(library);
}

TEST_F(HostViewerServiceTest, AGameStreamViewerHeldInSignalingRecoveryKeepsItsSessionForTwentySeconds) {
    ASSERT_TRUE(h.startHosting());
    // The native host keeps both sessions, so its liveness poll retires neither.
    h.gameStream->answer(
        "session_snapshot",
        engine::ValueMap{{"success", true}, {"paired_clients", engine::ValueList{"viewer-a", "viewer-b"}}});
    admitGameStreamViewer(QStringLiteral("viewer-a"), QStringLiteral("s1"));
    admitGameStreamViewer(QStringLiteral("viewer-b"), QStringLiteral("s2"));
    // The part shared by both disconnects. Being recoverable and not final is what earns the
    // twenty-second grace.
    const QJsonObject recovering{{"final_disconnect", false}, {"recoverable", true}, {"reason", "network"}};
    QJsonObject a = recovering;
    a.insert("peer_id", "viewer-a");
    a.insert("session_id", "s1");
    QJsonObject b = recovering;
    b.insert("peer_id", "viewer-b");
    b.insert("session_id", "s2");
    h.sendFromViewer(QStringLiteral("PeerDisconnected"), a);
    h.sendFromViewer(QStringLiteral("PeerDisconnected"), b);
    // Viewer-b's disconnect was sent last, so its line shows that both grace periods are running
    // before time moves.
    ASSERT_TRUE(logged(QStringLiteral("retaining native session for 20 seconds (viewer=viewer-b session=s2)")));
    h.sendFromViewer(QStringLiteral("SessionRouteReady"), {{"peer_id", "viewer-b"}, {"session_id", "s2"}});
    ASSERT_TRUE(logged(QStringLiteral("GameStream logical viewer route is ready (viewer=viewer-b session=s2)")));

    // 19.5 s is still inside the grace and 19.5 + 1 = 20.5 s is past it. Only viewer-a is retired,
    // which also accounts for the single revoke.
    h.advance(19'500ms);
    EXPECT_TRUE(h.registry->isGameStreamViewer(QStringLiteral("viewer-a")));
    EXPECT_EQ(h.gameStream->count("revoke"), 0u);
    h.advance(1000ms);
    EXPECT_TRUE(waitUntil([&] { return !h.registry->isKnownViewer(QStringLiteral("viewer-a")); }));
    EXPECT_TRUE(waitUntil([&] { return h.gameStream->count("revoke") == 1u; }));
    EXPECT_TRUE(h.registry->isGameStreamViewer(QStringLiteral("viewer-b"))) << "its route came back in time";
}

// The grace's timer has fired, but its expiry has not had its turn of the loop when the route
// comes back: the viewer stays.
TEST_F(HostViewerServiceTest, ARouteReadyJustAfterTheGraceTimerFiredStillKeepsTheViewer) {
    ASSERT_TRUE(h.startHosting());
    h.gameStream->answer("session_snapshot",
                         engine::ValueMap{{"success", true}, {"paired_clients", engine::ValueList{"viewer-a"}}});
    admitGameStreamViewer(QStringLiteral("viewer-a"), QStringLiteral("s1"));
    // With neither session nor recoverable flag in the message, the grace is 12 seconds instead of
    // 20, and the log shows s1, taken from what the host itself knows of the viewer.
    h.sendFromViewer(QStringLiteral("PeerDisconnected"), {{"peer_id", "viewer-a"}});
    ASSERT_TRUE(logged(QStringLiteral("retaining native session for 12 seconds (viewer=viewer-a session=s1)")));

    h.advance(11'950ms);
    // Moves the clock alone for the last 50 ms, 11'950 + 50 = 12'000, so the timer fires at the
    // limit while its expiry stays queued.
    h.clock.advance(50ms);
    // Handed straight to the registry, because sending it through the service would turn the event
    // loop and let the queued expiry run first.
    h.registry->handleSignalingMessage(
        {QStringLiteral("SessionRouteReady"), {{"peer_id", "viewer-a"}, {"session_id", "s1"}}},
        h.host->lifecycleGeneration());
    ASSERT_TRUE(logged(QStringLiteral("GameStream logical viewer route is ready (viewer=viewer-a session=s1)")));
    // Now the expiry gets its turn and must find the route restored.
    h.advance(1000ms);
    EXPECT_TRUE(h.registry->isGameStreamViewer(QStringLiteral("viewer-a")));
    EXPECT_EQ(h.gameStream->count("revoke"), 0u);
}

// The viewer side of the same program shares the signaling connection: the errors that answer its
// requests, or its messages to a host that went away, are not host mode's and leave it waiting.
TEST_F(HostViewerServiceTest, AServerErrorWithoutViewersShowsItsSafeTextUnlessItAnswersAnotherExchange) {
    ASSERT_TRUE(h.startHosting());
    ASSERT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }));
    const QList<QJsonObject> foreign = {
        {{"code", "peer_not_found"}, {"target_id", "host-that-quit"}, {"session_id", "viewer-side-session"}},
        {{"code", "session_not_found"}, {"session_id", "viewer-side-session"}},
        {{"code", "bad_request"}, {"request_id", "direct-connect-1"}},
    };
    // A route-ready notice of nobody's session follows each, handled in turn: once it is logged,
    // the error before it has been handled too.
    const QString handled = QStringLiteral("Ignoring stale or malformed SessionRouteReady");
    for (const QJsonObject& error : foreign) {
        // The marker line recurs in every round, so its count is compared; logged() would be
        // satisfied by the line of an earlier round.
        const qsizetype before = h.hostLog().filter(handled).size();
        h.sendFromViewer(QStringLiteral("Error"), error);
        h.sendFromViewer(QStringLiteral("SessionRouteReady"), {{"peer_id", "nobody"}, {"session_id", "none"}});
        ASSERT_TRUE(waitUntil([&] { return h.hostLog().filter(handled).size() > before; }));
        EXPECT_EQ(h.host->hostState().status, HostStatus::Waiting) << QJsonDocument(error).toJson().toStdString();
        EXPECT_EQ(h.host->hostState().errorMessage, std::nullopt);
    }
    // Names no target, session or request, so it cannot belong to another exchange and is taken as
    // host mode's own error.
    h.sendFromViewer(QStringLiteral("Error"), {{"code", "rate_limited"}});
    ASSERT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Error; }));
    EXPECT_EQ(h.host->hostState().errorMessage, QStringLiteral("The server rejected the request."));
}

}  // namespace
}  // namespace lumaris::app
