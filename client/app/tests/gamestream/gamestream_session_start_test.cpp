/*
 * Covers how a session start chooses its codec, size and bitrate, how it fails, and when the
 * session accepts a new endpoint or decoder. Each test builds its own harness on the fixture's
 * clock, so it can script the host, the media or the request before connecting. The usual path is
 * to start the harness, override single replies, connect, and then compare the state with the
 * requests the host received and the lines in the log. Moving the fake clock forward ages the
 * launch capability without any real waiting.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "await_task.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"
#include "session_log_capture.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;
using Status = GsSessionStatus;

// Holds no harness of its own, because one test needs a new one for each case and another starts
// it with a different argument.
class GameStreamSessionStartTest : public ::testing::Test {
protected:
    qsizetype requests(const testing::SessionHarness& harness, const QString& path) const {
        return harness.host.requestsFor(path).size();
    }

    // Shared by all harnesses of a test, so time moved forward for one stays moved for those
    // created later.
    testing::FakeClock clock;
    testing::SessionLogCapture log;
};

// Each case breaks one step of the start. The common checks then ask for the Error status, the
// right message, closed media, no session keys and the expected number of launches and cancels.
TEST_F(GameStreamSessionStartTest, AFailedStartLeavesItsErrorClosesAndCancelsOnlyALaunchedStream) {
    struct Case {
        const char* name;
        // Runs after the harness has started and before the connect, so it can replace replies the
        // harness has set up, change the request or move the clock.
        std::function<void(testing::SessionHarness&, GameStreamConnectRequest&)> arrange;
        QString error;
        // Shows how far the start got: 0 means it failed before anything was asked of the launch
        // path.
        qsizetype launches;
        // It is 1 only where the launch reply was accepted and a later step failed. A refused or
        // malformed launch reply leads to no cancel.
        qsizetype cancels;
        // An additional log line to look for; when empty, the check is skipped.
        QString logged;
    };
    const Case cases[] = {
        {"not paired",
         [](auto& h, auto&) {
             // The codec flags are usable here, so the missing pairing alone ends the start, and
             // it has an error text of its own.
             h.host.answer(
                 "/serverinfo",
                 {200, testing::serverInfoReply(
                           "<PairStatus>0</PairStatus><ServerCodecModeSupport>257</ServerCodecModeSupport>")});
         },
         QStringLiteral("Host rejected the authenticated GameStream launch capability"),
         0,
         0,
         {}},
        {"server information refused",
         [](auto& h, auto&) {
             h.host.answer("/serverinfo", {500, {}});
         },
         QStringLiteral("Failed to get server info"),
         0,
         0,
         {}},
        {"malformed server information",
         [](auto& h, auto&) {
             // Paired, but without the codec element. The user sees the general message, and the
             // log says what was missing.
             h.host.answer("/serverinfo", {200, testing::serverInfoReply("<PairStatus>1</PairStatus>")});
         },
         QStringLiteral("Failed to get server info"), 0, 0,
         QStringLiteral(
             "WARN Failed to get server info: Host response must contain one ServerCodecModeSupport element")},
        {"launch refused",
         [](auto& h, auto&) {
             h.host.answer("/launch", {503, {}});
         },
         QStringLiteral("Failed to launch stream"), 1, 0, QStringLiteral("WARN Launch failed: 503")},
        {"malformed launch reply",
         [](auto& h, auto&) {
             // Holds a session key and an iv of 16 bytes each, but no audio key. Here the parser's
             // own message becomes the session's error.
             h.host.answer("/launch", {200, QByteArray("<root><sessionkey>") + QByteArray(16, 'v').toBase64() +
                                                "</sessionkey><iv>" + QByteArray(16, 'i').toBase64() + "</iv></root>"});
         },
         QStringLiteral("Launch response has no audio key"), 1, 0,
         QStringLiteral("ERROR Invalid launch response: Launch response has no audio key")},
        {"media paths fail",
         [](auto& h, auto&) {
             // The launch itself succeeds, so the host is already streaming when the media fails
             // to open, and one cancel has to follow.
             h.media->openFailure =
                 GameStreamError::state(QStringLiteral("GameStream authenticated control path was not acknowledged"));
         },
         QStringLiteral("GameStream authenticated control path was not acknowledged"),
         1,
         1,
         {}},
        {"invalid codec setting",
         [](auto&, auto& request) { request.codecPreference = QStringLiteral("vp9"); },
         QStringLiteral("Invalid codec setting: \"vp9\""),
         0,
         0,
         {}},
        {"preferred H.264 missing on the host",
         [](auto& h, auto& request) {
             // The host offers 256, which is H.265 without H.264. A preference for H.264 is not
             // replaced by H.265, although the opposite fallback exists, as the next test shows.
             request.codecPreference = QStringLiteral("h264");
             h.host.answer(
                 "/serverinfo",
                 {200, testing::serverInfoReply(
                           "<PairStatus>1</PairStatus><ServerCodecModeSupport>256</ServerCodecModeSupport>")});
         },
         QStringLiteral("No common GameStream codec between host and configured decoder"),
         0,
         0,
         {}},
        {"capability older than two minutes", [this](auto&, auto&) { clock.advance(120001ms); },
         QStringLiteral("Failed to get server info"), 0, 0,
         QStringLiteral("WARN Failed to get server info: GameStream launch capability expired")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case keeps replies, media calls and request counts from leaking
        // into the next.
        testing::SessionHarness harness(clock);
        ASSERT_TRUE(harness.start());
        GameStreamConnectRequest request = testing::connectRequest();
        c.arrange(harness, request);

        EXPECT_EQ(harness.connect(request), false);
        EXPECT_EQ(harness.session->state().status, Status::Error);
        EXPECT_EQ(harness.session->state().errorMessage, c.error);
        EXPECT_EQ(requests(harness, "/launch"), c.launches);
        // Polled, because the result of the connect does not tell whether the cancel has reached
        // the host.
        ASSERT_TRUE(waitUntil([&] { return requests(harness, "/cancel") == c.cancels; }));
        // Looks at the last two calls only. Cases differ in how far the media got, but each one
        // must end by closing and resetting it.
        EXPECT_EQ(harness.media->calls.mid(harness.media->calls.size() - 2), QStringList({"close", "resetTracking"}));
        EXPECT_FALSE(harness.media->receiving);
        EXPECT_FALSE(harness.session->sessionKeys().has_value());
        EXPECT_TRUE(log.contains(QStringLiteral("ERROR Connection failed: ") + c.error));
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.lines().join(u'\n').toStdString();
        }

        // The next update that does not name the error clears it.
        ASSERT_TRUE(harness.session->configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264}));
        EXPECT_EQ(harness.session->state().errorMessage, std::nullopt);
        // Only the message is cleared. The decoder was accepted in this state, so a failed start
        // counts as being between sessions, yet the status remains Error.
        EXPECT_EQ(harness.session->state().status, Status::Error);
    }
}

// The host reports 1025, which is 1024 + 1. The unknown flag 0x400 is ignored with a debug line,
// and the remaining 1 is H.264, so the preferred H.265 is not available and the start goes on with
// H.264.
TEST_F(GameStreamSessionStartTest, APreferenceTheHostLacksFallsBackToH264WithAWarning) {
    testing::SessionHarness harness(clock);
    // Starts without the native repair function, so the launch query must leave out the fec and
    // fecmb parameters that the ordinary launch carries.
    ASSERT_TRUE(harness.start(false));
    harness.host.answer("/serverinfo",
                        {200, testing::serverInfoReply(
                                  "<PairStatus>1</PairStatus><ServerCodecModeSupport>1025</ServerCodecModeSupport>")});
    harness.host.answer("/launch", {200, testing::launchReply("<codec>h264</codec>")});
    GameStreamConnectRequest request = testing::connectRequest();
    // Upper case is accepted for the setting.
    request.codecPreference = QStringLiteral("H265");
    ASSERT_EQ(harness.connect(request), true);

    EXPECT_EQ(harness.session->state().videoCodec, GsVideoCodec::H264);
    const QString query = harness.host.requestsFor("/launch").first().query;
    // The ampersands on both sides make sure the value is exactly 1 and not a longer number that
    // begins with 1.
    EXPECT_TRUE(query.contains(QStringLiteral("&codec=1&"))) << query.toStdString();
    EXPECT_FALSE(query.contains(QStringLiteral("fec"))) << "no parity without the native repair function";
    EXPECT_TRUE(log.contains(QStringLiteral("DEBUG Ignoring unknown host codec flags 0x400")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("WARN Preferred GameStream codec H.265 is not available on both peers; using H.264")));
}

TEST_F(GameStreamSessionStartTest, TheHostMayStreamAnotherCodecThisViewerDecodes) {
    testing::SessionHarness harness(clock);
    ASSERT_TRUE(harness.start());
    // The reply gives the codec as a hexadecimal flag, 0x1 for H.264, although H.265 was
    // requested. It contains no picture size.
    harness.host.answer("/launch",
                        {200, testing::launchReply("<codec>0x1</codec><qualityprotocol>3</qualityprotocol>")});
    ASSERT_EQ(harness.connect(), true);
    EXPECT_EQ(harness.session->state().videoCodec, GsVideoCodec::H264);
    // State, selection and the stream handed to the media must all agree on the host's codec;
    // otherwise the decoder would be set up for the wrong one.
    EXPECT_EQ(harness.session->selectedCodec(), GsVideoCodec::H264);
    EXPECT_EQ(harness.media->opened->codec, GsVideoCodec::H264);
    EXPECT_FALSE(harness.session->negotiatedQuality().dimensions) << "not for a codec other than requested";
    EXPECT_EQ(harness.session->state().width, 1920) << "a reply without a size keeps the requested one";
    EXPECT_TRUE(log.contains(QStringLiteral("INFO Adopting host stream codec h264 (requested h265)")));
}

// The start rate of 20000 exceeds the target of 10000, so the target is raised to 20000. The start
// rate is not lowered to meet it.
TEST_F(GameStreamSessionStartTest, TheTargetBitrateIsNeverBelowTheStartingOne) {
    testing::SessionHarness harness(clock);
    ASSERT_TRUE(harness.start());
    GameStreamConnectRequest request = testing::connectRequest();
    request.targetBitrateKbps = 10000;
    request.initialBitrateKbps = 20000;
    request.targetFps = 30;
    request.publicRouteBitrateCapKbps = 15000;
    ASSERT_EQ(harness.connect(request), true);
    EXPECT_EQ(harness.session->ratePlan().targetBitrateKbps, 20000);
    // The cap is stored beside the plan and does not reduce it: the target stays at 20000 although
    // the cap is 15000.
    EXPECT_EQ(harness.session->publicRouteBitrateCapKbps(), 15000);
    // The request asked for 30, yet the plan holds 60.
    EXPECT_EQ(harness.session->ratePlan().targetFps, 60);
    EXPECT_TRUE(
        log.contains(QStringLiteral("INFO Applied negotiated h265 bitrate limits: start=20000kbps, "
                                    "target=20000kbps (requested start=20000kbps, target=10000kbps)")));
    // The host is sent the starting rate, not the lower target from the request.
    EXPECT_TRUE(harness.host.requestsFor("/launch").first().query.contains(QStringLiteral("&bitrate=20000&")));
}

// A capability ages during the session as well. At 121 seconds it is past its two minutes, so the
// disconnect completes without sending a cancel and notes this at debug level.
TEST_F(GameStreamSessionStartTest, ACancelAfterTheCapabilityAgedIsSkipped) {
    testing::SessionHarness harness(clock);
    ASSERT_TRUE(harness.start());
    ASSERT_EQ(harness.connect(), true);
    clock.advance(121s);
    ASSERT_TRUE(waitWithin(harness.session->disconnect()));
    EXPECT_EQ(requests(harness, "/cancel"), 0);
    EXPECT_TRUE(
        log.contains(QStringLiteral("DEBUG Remote stream cancel failed: GameStream launch capability expired")));
}

TEST_F(GameStreamSessionStartTest, TheIdentityAndTheDecoderChangeOnlyBetweenSessions) {
    testing::SessionHarness harness(clock);
    ASSERT_TRUE(harness.start());
    ASSERT_EQ(harness.connect(), true);
    // A running session refuses a new endpoint even when it comes from the same harness.
    EXPECT_EQ(harness.session->setAuthenticatedEndpoint(harness.endpoint()).error().message,
              QStringLiteral("Client identity cannot change during a session"));
    EXPECT_EQ(harness.session->configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264}).error().message,
              QStringLiteral("Video decoder cannot change during a session"));

    // Unlike destroying the session, dispose() leaves an object that can still be called. The
    // calls below must get a defined answer and not act.
    harness.session->dispose();
    // Disposal sends the cancel on its own; no disconnect is needed.
    ASSERT_TRUE(waitUntil([&] { return requests(harness, "/cancel") == 1; }));
    EXPECT_EQ(harness.session->setAuthenticatedEndpoint(harness.endpoint()).error().message,
              QStringLiteral("GameStream session is disposed"));
    EXPECT_EQ(harness.session->configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264}).error().message,
              QStringLiteral("GameStream session is disposed"));
    EXPECT_EQ(harness.connect(), false);
    // Disconnecting a disposed session still completes, so a caller that waits for it does not
    // hang.
    EXPECT_TRUE(waitWithin(harness.session->disconnect()));
    EXPECT_EQ(harness.session->state().status, Status::Streaming) << "a disposed session's state stays as it was";
}

TEST_F(GameStreamSessionStartTest, ARefusedEndpointLeavesTheInstalledOneInPlace) {
    testing::SessionHarness harness(clock);
    ASSERT_TRUE(harness.start());
    // The copy gets a token that is too short and a different host id. The host id serves as a
    // marker: had any part of the refused endpoint been installed, the query below would not say
    // host-1.
    GameStreamAuthenticatedEndpoint refused = harness.endpoint();
    refused.launchToken = QStringLiteral("too-short");
    refused.hostClientId = QStringLiteral("other-host");
    EXPECT_EQ(harness.session->setAuthenticatedEndpoint(refused).error().kind, GameStreamErrorKind::Argument);
    ASSERT_EQ(harness.connect(), true);
    EXPECT_TRUE(harness.host.requests().first().query.contains(QStringLiteral("hostid=host-1&launch_token=") +
                                                               testing::kLaunchToken));
}

// Both sessions are built directly, with an empty relay and no endpoint, and the harness supplies
// only the listening host.
TEST_F(GameStreamSessionStartTest, ASessionWithoutEndpointHasARandomIdentityAndSendsNothing) {
    testing::SessionHarness harness(clock);
    // Starts the host alone. It must be listening for the connection count of 0 at the end to mean
    // anything.
    ASSERT_TRUE(harness.host.start());
    auto media = std::make_shared<testing::RecordingSessionMedia>();
    GameStreamSessionNotifier first(QStringLiteral("127.0.0.1"), {clock, {}, false}, media);
    GameStreamSessionNotifier second(QStringLiteral("127.0.0.1"), {clock, {}, false}, media);
    // The anchored pattern must match the whole id: exactly 16 lower-case hexadecimal digits.
    const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{16}")));
    EXPECT_TRUE(hex.match(first.uniqueId()).hasMatch()) << first.uniqueId().toStdString();
    // The two sessions share a host address, so the id cannot be derived from it.
    EXPECT_NE(first.uniqueId(), second.uniqueId());

    // With a decoder in place, the missing endpoint is the only thing left to stop the start.
    ASSERT_TRUE(first.configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264}));
    EXPECT_EQ(waitWithin(first.connect(testing::connectRequest())), false);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "WARN Failed to get server info: Authenticated GameStream signaling capability is not configured")));
    EXPECT_EQ(harness.host.connections(), 0);
}

}  // namespace
}  // namespace lumaris::app
