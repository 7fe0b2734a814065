#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "await_task.hpp"
#include "bundled_receiver_video_platform.hpp"
#include "connection/gamestream_session_start_up.hpp"
#include "connection_harness.hpp"
#include "connection_printers.hpp"
#include "drive_clock.hpp"
#include "engine/engine_host.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/macos_gamestream_audio_backend.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"
#include "gamestream_audio_platform.hpp"
#include "gamestream_video_platform.hpp"
#include "macos_gamestream_audio_plugin.hpp"
#include "macos_gamestream_video_plugin.hpp"
#include "native_host_bridge.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

// The connection manager's GameStream path end to end: the real native host streams its synthetic
// display to the session the manager starts; the program's own decoder draws it; the manager
// commits it, watches it and falls back to WebRTC at the service double when it stops.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::kDevice;
using testing::kHost;
using testing::kSession;
using Mode = ConnectionMode;
using Phase = ConnectionPhase;

// The manager's start-up once the harness has made the settings it reads.
class LateStartUp final : public GameStreamStartUp {
public:
    QCoro::Task<bool> connect(std::shared_ptr<GameStreamStartUpContext> context) override {
        return real->connect(std::move(context));
    }
    std::unique_ptr<GameStreamSessionStartUp> real;
};

// The program's decoder, except that it shows nothing of one codec: every such frame settles
// without a picture, as a decoder that cannot take the stream would.
class CodecBlindBackend final : public GameStreamVideoBackend {
public:
    CodecBlindBackend(std::shared_ptr<GameStreamVideoBackend> inner, GsVideoCodec blind)
        : inner_(std::move(inner)), blind_(blind) {}

    QCoro::Task<std::expected<GameStreamVideoSurface, GameStreamError>> initialize(int width, int height,
                                                                                   int fps) override {
        return inner_->initialize(width, height, fps);
    }
    QCoro::Task<std::expected<GameStreamVideoSubmitResult, GameStreamError>> submit(GsVideoFrame frame,
                                                                                    bool display) override {
        if (frame.codec != blind_) co_return co_await inner_->submit(std::move(frame), display);
        co_return GameStreamVideoSubmitResult{.telemetry = {.frameIndex = frame.frameIndex}};
    }
    std::expected<void, GameStreamError> updateFrameRate(int fps) override { return inner_->updateFrameRate(fps); }
    QCoro::Task<std::expected<void, GameStreamError>> dispose() override { return inner_->dispose(); }

private:
    std::shared_ptr<GameStreamVideoBackend> inner_;
    GsVideoCodec blind_;
};

class GameStreamStartUpEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bridge().isOpen()) << "the built native library";
        videoPlugin = program::MacOSGameStreamVideoPlugin::registerWith(
            engineHost.pluginRegistry().registrarForPlugin("MacOSGameStreamVideoPlugin"), videoPlatform());
        const QJsonObject started = bridge().call(QStringLiteral("start"), {{"server_name", "Start-up Mac"}});
        ASSERT_TRUE(started.value(u"success").toBool()) << started.value(u"error").toString().toStdString();
        pin = started.value(u"certificate_sha256").toString();
        const QString address = started.value(u"addresses").toArray().first().toString();
        httpsPort = address.mid(address.lastIndexOf(u':') + 1).toInt();

        harness.gameStreamStartUp = &startUp;
        ASSERT_TRUE(harness.start({{"streamResolution", "480p"}, {"streamFps", 30}, {"bitrate", 4000}}));
        harness.service->answerDirectConnects(false);
        ASSERT_TRUE(harness.connect(*harness.viewer));
        ASSERT_TRUE(harness.registerViewer(*harness.viewer));
        startUp.real = std::make_unique<GameStreamSessionStartUp>(GameStreamSessionStartUpParts{
            .sessions = *sessions,
            .settings = *harness.settings,
            .clock = harness.clock,
            .viewerSessions = harness.sessions,
            .videoBackend = [this](std::function<void()> onFirstFrameRendered) -> GameStreamVideoBackends {
                // As the application makes it: the native receiver reads the stream where the
                // program has one.
                auto real = MethodChannelNativeVideoBackend::create(engineHost.appMessenger(),
                                                                    std::move(onFirstFrameRendered), harness.clock);
                if (!blindTo) return {.decoder = real, .nativeReceiver = real};
                return {.decoder = std::make_shared<CodecBlindBackend>(std::move(real), *blindTo)};
            },
            .audioBackend = [this] { return MacOSGameStreamAudioBackend::create(engineHost.appMessenger()); }});
    }

    void TearDown() override {
        if (harness.manager) {
            const testing::TaskProbe<void> down(harness.manager->disconnect());
            EXPECT_TRUE(testing::driveFor(
                harness.clock, [&] { return down.settled(); }, 10s));
        }
        // The manager first, then the sessions, whose disposal still cancels their streams.
        harness.connections.reset();
        harness.manager.reset();
        startUp.real.reset();
        sessions.reset();
        const testing::TaskProbe<void> quiet(work->quiesce());
        EXPECT_TRUE(testing::driveFor(
            harness.clock, [&] { return quiet.settled(); }, 10s));
        bridge().call(QStringLiteral("stop"));
    }

    static const testing::NativeHostBridge& bridge() { return testing::nativeHostBridge(); }

    // A fresh launch grant of the host for this viewer, as host mode makes it.
    QJsonObject authorize() {
        const QJsonObject grant =
            bridge().call(QStringLiteral("authorize"), {{"viewer_id", harness.viewerClientId()}, {"host_id", kHost}});
        EXPECT_TRUE(grant.value(u"success").toBool()) << QJsonDocument(grant).toJson().toStdString();
        return grant;
    }

    // The connect target with a fresh grant, as direct connect hands it over.
    DeviceInfo target(const QString& codec) {
        const QJsonObject grant = authorize();
        return {.deviceId = kDevice,
                .codec = codec,
                .hostClientId = kHost,
                .localIp = QStringLiteral("127.0.0.1"),
                .localPort = httpsPort,
                .viewerClientId = harness.viewerClientId(),
                .gameStreamHostId = kHost,
                .gameStreamSignalingSessionId = kSession,
                .gameStreamLaunchToken = SecretText(grant.value(u"launch_token").toString()),
                .gameStreamLaunchExpiresAtMs = grant.value(u"expires_at_ms").toInteger(),
                .gameStreamCertificateSha256 = pin,
                .reconnectPin = QStringLiteral("123456")};
    }

    // A connect on H.265, of which the decoder shows nothing.
    testing::TaskProbe<bool> connectOnUndecodedH265() {
        blindTo = GsVideoCodec::H265;
        return testing::TaskProbe<bool>(manager().connect(target(QStringLiteral("h265")), Mode::GameStreamDirect));
    }

    // Drives the clock until the start-up gives the undecoded H.265 stream up for H.264 after its
    // whole first-frame limit. False when the host's software H.265 encoder did not keep up on a
    // busy machine: it missed its start-up limit (the host then delivers no frame or refuses the
    // launch, and the start-up falls back at once), or an encode missed the encoder's watchdog
    // (the stream stops, and the capture backs off and refuses the retry's launch).
    bool reachesTheH264Retry() {
        const auto started = harness.clock.steadyNow();
        const auto retries = [&] { return harness.logLines().filter(h264Retry).size(); };
        EXPECT_TRUE(testing::driveFor(
            harness.clock, [&] { return retries() > 0 || logged(QStringLiteral("retaining WebRTC")) > 0; }, 25s))
            << harness.logLines().join(u'\n').toStdString();
        if (retries() == 0 || bridge().captureBacksOff()) return false;
        EXPECT_GE(harness.clock.steadyNow() - started, 19s) << "the H.265 stream had its whole first-frame limit";
        return true;
    }

    // True when the case must stand aside because the retry was not reached. Its connect is let go
    // first: the disconnect supersedes it, and the clock runs until its clean-up has released what
    // it held, since nothing drives the clock once the test is over.
    bool standsAside(const testing::TaskProbe<bool>& connected) {
        if (reachesTheH264Retry()) return false;
        const testing::TaskProbe<void> down(manager().disconnect());
        EXPECT_TRUE(testing::driveFor(
            harness.clock, [&] { return down.settled() && connected.settled(); }, 40s))
            << harness.logLines().join(u'\n').toStdString();
        return true;
    }

    // Connects on H.264 and checks what the manager committed.
    void connectAndCommit() {
        const testing::TaskProbe<bool> connected(
            manager().connect(target(QStringLiteral("h264")), Mode::GameStreamDirect));
        ASSERT_TRUE(testing::driveFor(
            harness.clock, [&] { return connected.settled(); }, 25s));
        ASSERT_TRUE(connected.value()) << state().errorMessage.value_or(QString()).toStdString();
        EXPECT_EQ(state().mode, Mode::GameStreamDirect);
        EXPECT_EQ(state().phase, Phase::GameStreamConnected);
        EXPECT_TRUE(state().isConnected);
        ASSERT_TRUE(state().videoSurface.has_value());
        ASSERT_TRUE(state().gameStreamMedia.has_value());
        EXPECT_EQ(state().gameStreamMedia->codec, GsVideoCodec::H264);
        EXPECT_EQ(state().gameStreamMedia->decoderName, "libavcodec");
        EXPECT_FALSE(state().gameStreamMedia->hardwareAccelerated);
        EXPECT_EQ(state().gameStreamVideoDimensions, (GameStreamVideoDimensions{854, 480}));
    }

    // The committed picture keeps flowing for 4 s: the liveness watch asks for nothing, and each
    // statistics window that measured decode latency also counted the frames it decoded, so the
    // decoder's figures keep reaching the session after the first picture.
    void expectThePictureGoesOn() {
        const qsizetype linesAtCommit = harness.logLines().size();
        testing::driveFor(
            harness.clock, [] { return false; }, 4s);
        EXPECT_EQ(logged(QStringLiteral("requesting recovery IDR")), 0);
        EXPECT_EQ(state().phase, Phase::GameStreamConnected);
        static const QRegularExpression videoLine(QStringLiteral("GS video: (\\d+)fps decode=([0-9.]+)ms"));
        int measuredWindows = 0;
        for (const QString& line : harness.logLines().mid(linesAtCommit)) {
            const auto match = videoLine.match(line);
            if (!match.hasMatch() || match.captured(2).toDouble() == 0.0) continue;
            ++measuredWindows;
            EXPECT_GT(match.captured(1).toInt(), 0) << line.toStdString();
        }
        EXPECT_GE(measuredWindows, 2);
    }

    std::string fallbacks() {
        return harness.logLines().filter(QStringLiteral("retaining WebRTC")).join(u'\n').toStdString();
    }

    ConnectionManagerNotifier& manager() { return *harness.manager; }
    const ConnectionState& state() { return harness.manager->state(); }
    qsizetype logged(const QString& text) { return harness.logLines().filter(text).size(); }

    testing::ConnectionHarness harness;
    LateStartUp startUp;
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    std::unique_ptr<GameStreamSessionProvider> sessions = std::make_unique<GameStreamSessionProvider>(
        GameStreamSessionServices{harness.clock, {}, true, work}, [this](const QString&) {
            auto made = std::make_shared<GameStreamMediaSession>(GameStreamMediaServices{
                .clock = harness.clock, .work = work, .fecReconstruct = bridge().fecReconstruct()});
            media = made;
            return made;
        });
    engine::EngineHost engineHost{engine::EngineProject()};
    // The program's decoder, with the built library's native receiver when the test wants it.
    program::GameStreamVideoPlatform videoPlatform() const {
        return nativeReceiver ? testing::bundledReceiverVideoPlatform() : program::systemGameStreamVideoPlatform();
    }

    std::unique_ptr<program::MacOSGameStreamVideoPlugin> videoPlugin;
    std::shared_ptr<program::MacOSGameStreamAudioPlugin> audioPlugin =
        program::MacOSGameStreamAudioPlugin::registerWith(
            engineHost.pluginRegistry().registrarForPlugin("MacOSGameStreamAudioPlugin"),
            program::systemGameStreamAudioPlatform());
    const QRegularExpression h264Retry{
        QStringLiteral("GameStream delivered [1-9][0-9]* H\\.265 frame\\(s\\) but decoded none in 19s; retrying on "
                       "H\\.264 before falling back")};
    std::optional<GsVideoCodec> blindTo;
    bool nativeReceiver = false;
    // The media of the session the manager started last.
    std::weak_ptr<GameStreamMediaSession> media;
    QString pin;
    int httpsPort = 0;
};

TEST_F(GameStreamStartUpEndToEndTest, ASessionIsCommittedOnItsFirstDecodedPicture) {
    ASSERT_NO_FATAL_FAILURE(connectAndCommit());
    EXPECT_EQ(
        logged(QStringLiteral("GameStream connection established after native first-frame decode (macos; codecs: ")),
        1);
    const testing::ViewerSessionDouble& companion = harness.sessions.of(kHost);
    EXPECT_EQ(companion.companionPairs, QStringList{kHost + u'/' + kSession});
    EXPECT_EQ(companion.reconnectInfo, kDevice + QStringLiteral("/123456"));
    EXPECT_TRUE(manager().managesSession(kHost));
    const auto streamMedia = media.lock();
    ASSERT_TRUE(streamMedia);
    EXPECT_TRUE(streamMedia->videoByWorker()) << "this program has no native receiver";
    expectThePictureGoesOn();

    // Input and quality now go to the host over the stream's control channel.
    EXPECT_FALSE(manager().sendGameStreamRawKey(QStringLiteral("another-host"), true, 0x1E));
    EXPECT_TRUE(manager().sendGameStreamRawKey(kHost, true, 0x1E));
    EXPECT_TRUE(manager().sendGameStreamMouseButton(1, true));
    EXPECT_TRUE(manager().sendGameStreamMouseAbsolute(1.7, -0.2));
    EXPECT_TRUE(manager().releaseGameStreamInput());
    const auto first = manager().setGameStreamQuality(3000, 240, 0);
    const auto second = manager().setGameStreamQuality(2500, 24, 0);
    ASSERT_TRUE(first && second);
    const testing::TaskProbe<bool> firstCommitted(AsyncResult<bool>::wait(first->committed));
    const testing::TaskProbe<bool> secondCommitted(AsyncResult<bool>::wait(second->committed));
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return firstCommitted.settled() && secondCommitted.settled(); }, 10s));
    EXPECT_FALSE(firstCommitted.value()) << "superseded by the second";
    EXPECT_TRUE(secondCommitted.value());
}

// Where the program has the native receiver, it reads, opens and assembles the stream and feeds
// its own decoder, and nothing of the video passes through App: the manager commits that first
// picture as it commits the worker's, and the picture goes on.
class GameStreamStartUpNativeReceiverTest : public GameStreamStartUpEndToEndTest {
protected:
    GameStreamStartUpNativeReceiverTest() { nativeReceiver = true; }
};

TEST_F(GameStreamStartUpNativeReceiverTest, TheNativeReceiversFirstPictureIsCommittedAndThePictureGoesOn) {
    ASSERT_NO_FATAL_FAILURE(connectAndCommit());
    const auto streamMedia = media.lock();
    ASSERT_TRUE(streamMedia);
    EXPECT_TRUE(streamMedia->videoByNativeReceiver());
    EXPECT_FALSE(streamMedia->videoByWorker());
    EXPECT_EQ(logged(QStringLiteral("GameStream video transport: native UDP/FEC/decoder")), 1);
    expectThePictureGoesOn();
    EXPECT_EQ(logged(QStringLiteral("Native GameStream decoder failed")), 0);
    EXPECT_GT(streamMedia->videoStatistics().framesAssembled, 0) << "the receiver's counts reach the session";
    EXPECT_TRUE(manager().sendGameStreamMouseButtonAt(0, true, 0.5, 0.5)) << "the host takes positioned buttons";
}

TEST_F(GameStreamStartUpEndToEndTest, AStreamThatStopsAfterCommitAsksForAKeyFrameThenFallsBackToWebRtc) {
    const testing::TaskProbe<bool> connected(manager().connect(target(QStringLiteral("h264")), Mode::GameStreamDirect));
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return connected.settled(); }, 25s));
    ASSERT_TRUE(connected.value()) << state().errorMessage.value_or(QString()).toStdString();

    // The host goes away with its stream and its control channel.
    bridge().call(QStringLiteral("stop"));
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return logged(QStringLiteral("requesting recovery IDR")) > 0; }, 10s));
    EXPECT_EQ(state().phase, Phase::GameStreamConnected) << "a key frame first";
    EXPECT_FALSE(state().reconnecting) << "with signaling in place, the fallback deals with it";
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return state().mode == Mode::WebRtcP2P; }, 40s))
        << harness.logLines().join(u'\n').toStdString();
    EXPECT_EQ(state().phase, Phase::WebRtcFallbackConnecting);
    EXPECT_FALSE(state().videoSurface.has_value());
    EXPECT_EQ(logged(QStringLiteral("Committed GameStream path failed; WebRTC fallback is active: GameStream video "
                                    "stalled after bounded IDR recovery")),
              1);

    // The same host, authorised afresh: the GameStream pair is retired, then a WebRTC request.
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return !harness.sent(QStringLiteral("DirectConnectRequest")).isEmpty(); }, 10s))
        << harness.logLines().join(u'\n').toStdString();
    const QJsonObject request = harness.waitForRequest();
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")),
              (QList<QJsonObject>{{{"target_id", kHost}, {"session_id", kSession}}}));
    EXPECT_EQ(request.value(u"gamestream_first"), QJsonValue(false));
    const QString requestId = request.value(u"request_id").toString();
    const QString fresh = QStringLiteral("session-2");
    harness.answerWebRtcRequest(requestId, fresh);
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return harness.sessions.of(kHost).completed.size() == 1; }, 10s));
    EXPECT_EQ(harness.sessions.of(kHost).completed, QStringList{kHost + QStringLiteral("/session-2")});
    manager().notifyWebRtcSessionConnected(kHost);
    EXPECT_EQ(state().phase, Phase::WebRtcConnected);
}

// The host goes away with its stream, its control channel and its signaling: well within 2 s of the
// last picture the connection says that it reconnects, and keeps saying so through the grace that
// the lost signaling starts, while no fallback to WebRTC takes the session away.
TEST_F(GameStreamStartUpEndToEndTest, AHostThatGoesAwayIsShownReconnectingWithinMoments) {
    const testing::TaskProbe<bool> connected(manager().connect(target(QStringLiteral("h264")), Mode::GameStreamDirect));
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return connected.settled(); }, 25s));
    ASSERT_TRUE(connected.value()) << state().errorMessage.value_or(QString()).toStdString();
    testing::driveFor(
        harness.clock, [] { return false; }, 3s);
    EXPECT_FALSE(state().reconnecting) << "a picture that flows";

    bridge().call(QStringLiteral("stop"));
    ASSERT_TRUE(manager().beginGameStreamSignalingRecovery(kHost, kSession, {.serverManagedGrace = true}));
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return state().reconnecting; }, 10s))
        << harness.logLines().join(u'\n').toStdString();
    static const QRegularExpression stopped(QStringLiteral("GameStream picture and control stopped (\\d+)ms ago"));
    const auto said = stopped.match(harness.logLines().join(u'\n'));
    ASSERT_TRUE(said.hasMatch());
    // The silence counts from the last picture shown, so a picture that already lagged on a loaded
    // machine before the host stopped adds to it.
    EXPECT_LT(said.captured(1).toInt(), 2000) << "ms after the last picture";
    EXPECT_EQ(state().phase, Phase::GameStreamSignalingRecovering);

    testing::driveFor(
        harness.clock, [] { return false; }, 10s);
    EXPECT_TRUE(state().reconnecting);
    EXPECT_EQ(state().mode, Mode::GameStreamDirect);
    EXPECT_EQ(logged(QStringLiteral("GameStream picture resumed")), 0);
}

// An H.264 stream that is delivered and never decoded has no codec to retry on: the first-frame
// limit ends the attempt.
TEST_F(GameStreamStartUpEndToEndTest, AStreamDeliveredButNeverDecodedOnH264FallsBackAtTheFirstFrameLimit) {
    blindTo = GsVideoCodec::H264;
    const auto started = harness.clock.steadyNow();
    const testing::TaskProbe<bool> connected(manager().connect(target(QStringLiteral("h264")), Mode::GameStreamDirect));
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return state().mode == Mode::WebRtcP2P; }, 40s))
        << harness.logLines().join(u'\n').toStdString();
    EXPECT_GE(harness.clock.steadyNow() - started, 19s);
    EXPECT_EQ(logged(QStringLiteral("GameStream produced no decoded video within 19 seconds; retaining WebRTC")), 1);
    EXPECT_EQ(logged(QStringLiteral("retrying on H.264")), 0) << "H.264 is not retried on H.264";
    EXPECT_GE(logged(QStringLiteral("(startup video has no decoded frame after 2 seconds)")), 1)
        << "the supervisor asked for key frames first";
    EXPECT_FALSE(state().videoSurface.has_value());
    EXPECT_FALSE(connected.settled()) << "the WebRTC fallback waits for the host";
}

// The screen of a start-up that shows nothing yet is left, and the host is connected to again at
// once: the left start-up lets its stream go at the disconnect instead of waiting out its
// first-frame limit, and the new connect launches and commits a stream of its own.
TEST_F(GameStreamStartUpEndToEndTest, AStartUpLeftBeforeItsFirstPictureGivesWayToTheNextConnectAtOnce) {
    blindTo = GsVideoCodec::H264;
    const auto started = harness.clock.steadyNow();
    const testing::TaskProbe<bool> left(manager().connect(target(QStringLiteral("h264")), Mode::GameStreamDirect));
    ASSERT_TRUE(testing::driveFor(
        harness.clock,
        [&] { return logged(QStringLiteral("(startup video has no decoded frame after 2 seconds)")) > 0; }, 10s))
        << harness.logLines().join(u'\n').toStdString();

    const testing::TaskProbe<void> down(manager().disconnect());
    // Host mode retires the left session when its pair ends, before it grants the viewer again.
    const QJsonObject revoked = bridge().call(QStringLiteral("revoke"), {{"viewer_id", harness.viewerClientId()}});
    EXPECT_TRUE(revoked.value(u"success").toBool()) << QJsonDocument(revoked).toJson().toStdString();
    blindTo.reset();
    const testing::TaskProbe<bool> again(manager().connect(target(QStringLiteral("h264")), Mode::GameStreamDirect));
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return again.settled(); }, 15s))
        << harness.logLines().join(u'\n').toStdString();
    ASSERT_TRUE(left.settled());
    EXPECT_FALSE(left.value());
    EXPECT_TRUE(down.settled());
    EXPECT_TRUE(again.value()) << harness.logLines().join(u'\n').toStdString();
    EXPECT_LT(harness.clock.steadyNow() - started, 19s) << "the left start-up ended before its first-frame limit";
    EXPECT_EQ(state().phase, Phase::GameStreamConnected);
    EXPECT_EQ(logged(QStringLiteral("produced no decoded video")), 0);
}

// The host streams H.265 as asked, but the viewer's decoder shows nothing of it: once the
// first-frame limit passes, the manager gives up on H.265 and launches again on H.264, with a fresh
// grant since the first launch spent its own, and commits the H.264 picture. The H.265 tests run
// last of the suite: a host whose H.265 encoder failed refuses launches for a while.
TEST_F(GameStreamStartUpEndToEndTest, AnH265StreamDeliveredButNeverDecodedIsRetriedOnH264) {
    const testing::TaskProbe<bool> connected = connectOnUndecodedH265();
    if (standsAside(connected)) GTEST_SKIP() << "the host's H.265 encoder did not keep up: " << fallbacks();

    // The spent pair ends, then the host is asked for GameStream again; it grants this viewer anew.
    const QJsonObject request = harness.waitForRequest();
    EXPECT_EQ(harness.sent(QStringLiteral("EndSession")),
              (QList<QJsonObject>{{{"target_id", kHost}, {"session_id", kSession}}}));
    EXPECT_EQ(request.value(u"gamestream_first"), QJsonValue(true));
    EXPECT_EQ(request.value(u"codec"), QJsonValue(QStringLiteral("h264")));
    const QString requestId = request.value(u"request_id").toString();
    const QString fresh = QStringLiteral("session-2");
    // Host mode retires the spent session when its pair ends and admits the viewer again only then;
    // the viewer's own cancel may not have reached a busy host in its time.
    const QJsonObject revoked = bridge().call(QStringLiteral("revoke"), {{"viewer_id", harness.viewerClientId()}});
    EXPECT_TRUE(revoked.value(u"success").toBool()) << QJsonDocument(revoked).toJson().toStdString();
    const QJsonObject grant = authorize();
    harness.reply(QStringLiteral("DirectConnectResult"),
                  {{"request_id", requestId}, {"success", true}, {"host_client_id", kHost}, {"session_id", fresh}});
    QJsonObject endpoint = harness.endpointRecord(requestId, kHost, fresh, {QStringLiteral("127.0.0.1")});
    endpoint.insert(QStringLiteral("certificate_sha256"), pin);
    endpoint.insert(QStringLiteral("launch_token"), grant.value(u"launch_token"));
    endpoint.insert(QStringLiteral("expires_at_ms"), grant.value(u"expires_at_ms"));
    harness.reply(QStringLiteral("GameStreamEndpoint"), endpoint);

    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return connected.settled(); }, 25s))
        << harness.logLines().join(u'\n').toStdString();
    ASSERT_TRUE(connected.value()) << harness.logLines().join(u'\n').toStdString();
    EXPECT_EQ(state().phase, Phase::GameStreamConnected);
    ASSERT_TRUE(state().gameStreamMedia.has_value());
    EXPECT_EQ(state().gameStreamMedia->codec, GsVideoCodec::H264);
    EXPECT_EQ(logged(QStringLiteral("Fresh GameStream launch grant authorized (host=host-client-1 session=session-2)")),
              1);
    EXPECT_EQ(logged(QStringLiteral("Connected to Start-up Mac")), 2) << "both launches reached the host";
    EXPECT_EQ(logged(QStringLiteral("produced no decoded video")), 0) << "the retry, not the first-frame fallback";
    EXPECT_EQ(logged(QStringLiteral("retaining WebRTC")), 0);
    EXPECT_EQ(harness.logLines().filter(h264Retry).size(), 1);
    EXPECT_EQ(harness.sessions.of(kHost).companionPairs, QStringList{kHost + u'/' + fresh})
        << "the companion adopts the pair the fresh grant came in";
}

// A host that grants nothing afresh: the retry waits for the grant as long as a direct connect
// waits, then falls back to WebRTC with the reason.
TEST_F(GameStreamStartUpEndToEndTest, AnH264RetryWithoutAFreshGrantFallsBackToWebRtcAtTheDirectConnectLimit) {
    const testing::TaskProbe<bool> connected = connectOnUndecodedH265();
    if (standsAside(connected)) GTEST_SKIP() << "the host's H.265 encoder did not keep up: " << fallbacks();

    (void)harness.waitForRequest();
    harness.clock.advance(29900ms);
    EXPECT_EQ(logged(QStringLiteral("retaining WebRTC")), 0) << "still waiting for the grant";
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return state().mode == Mode::WebRtcP2P; }, 1s))
        << harness.logLines().join(u'\n').toStdString();
    EXPECT_EQ(logged(QStringLiteral(
                  "No fresh GameStream launch grant for the H.264 retry: Connection timeout; retaining WebRTC")),
              1);
    EXPECT_EQ(logged(QStringLiteral("Connected to Start-up Mac")), 1) << "no launch without a grant";
    EXPECT_FALSE(state().videoSurface.has_value());
    EXPECT_FALSE(connected.settled()) << "the WebRTC fallback waits for the host";
}

}  // namespace
}  // namespace lumaris::app
