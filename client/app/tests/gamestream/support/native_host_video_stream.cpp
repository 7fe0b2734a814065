/*
 * Streams video from the built native library's host to a session and decoder in the same test
 * process. The calls build on one another: `start` stores the port, pin and launch token that
 * `compose` puts into the session's endpoint, and `connect` needs the session `compose` made.
 * Frames reach the decoder through the session's frame handler or through the native receiver, and
 * the adapter's callbacks report decoding back to the session and count it for the tests.
 */
#include "native_host_video_stream.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "await_task.hpp"
#include "gamestream/method_channel_gamestream_video_backend.hpp"
#include "native_host_bridge.hpp"
#include "task_probe.hpp"

namespace lumaris::app::testing {
namespace {

const QString kStreamViewerId = QStringLiteral("viewer-video");
const QString kStreamHostId = QStringLiteral("host-video");

}  // namespace

// The registrar comes from `engineHost`, so that member must stay declared before `plugin`, as
// members are built in declaration order.
NativeHostVideoStream::NativeHostVideoStream(program::GameStreamVideoPlatform platform)
    : plugin(program::MacOSGameStreamVideoPlugin::registerWith(
          engineHost.pluginRegistry().registrarForPlugin("MacOSGameStreamVideoPlugin"), std::move(platform))) {}

// The adapter goes first because its callbacks dereference `session`. Resetting the session comes
// before the wait for tracked work, and the host stops last, once nothing streams from it.
NativeHostVideoStream::~NativeHostVideoStream() {
    if (adapter) waitWithin(adapter->dispose());
    session.reset();
    EXPECT_TRUE(waitWithin(work->quiesce()));
    if (started_) nativeHostBridge().call(QStringLiteral("stop"));
}

void NativeHostVideoStream::start() {
    const NativeHostBridge& bridge = nativeHostBridge();
    ASSERT_TRUE(bridge.isOpen()) << "the built native library";
    const QJsonObject started = bridge.call(QStringLiteral("start"), {{"server_name", "Video Mac"}});
    ASSERT_TRUE(started.value(u"success").toBool()) << started.value(u"error").toString().toStdString();
    // Set before the grant is asked for, so that the destructor also stops the host when an
    // assertion below ends `start` early.
    started_ = true;
    pin_ = started.value(u"certificate_sha256").toString();
    const QString address = started.value(u"addresses").toArray().first().toString();
    // Takes what follows the last colon: an address ending in ":50000" gives 50000, and
    // `hostPort(47998)` is then 47998 + 50000 - 47989 = 50009.
    httpsPort_ = address.mid(address.lastIndexOf(u':') + 1).toInt();
    const QJsonObject grant =
        bridge.call(QStringLiteral("authorize"), {{"viewer_id", kStreamViewerId}, {"host_id", kStreamHostId}});
    ASSERT_TRUE(grant.value(u"success").toBool()) << QJsonDocument(grant).toJson().toStdString();
    token_ = grant.value(u"launch_token").toString();
    expiresAtMs_ = grant.value(u"expires_at_ms").toInteger();
}

void NativeHostVideoStream::compose(std::optional<int> videoPort, bool nativeReceiver) {
    session = std::make_unique<GameStreamSessionNotifier>(QStringLiteral("127.0.0.1"),
                                                          GameStreamSessionServices{clock, {}, true, work}, media);
    std::vector<GameStreamUdpTarget> targets;
    // Only the first port is replaced, so a relay sees video alone; without `videoPort` the list
    // stays empty.
    if (videoPort) targets.push_back({QStringLiteral("127.0.0.1"), *videoPort, hostPort(48000), hostPort(47999)});
    const auto installed = session->setAuthenticatedEndpoint({.certificateSha256 = pin_,
                                                              .expiresAtMs = expiresAtMs_,
                                                              .hostClientId = kStreamHostId,
                                                              .hostNvhttpsPort = httpsPort_,
                                                              .launchToken = token_,
                                                              .signalingSessionId = QStringLiteral("video-1"),
                                                              .udpTargets = targets,
                                                              .viewerClientId = kStreamViewerId});
    ASSERT_TRUE(installed.has_value()) << installed.error().message.toStdString();

    std::shared_ptr<MethodChannelGameStreamVideoBackend> backend;
    if (nativeReceiver) {
        // One object serves both as the adapter's decoder backend and, further down, as the
        // session's receiver.
        native = MethodChannelNativeVideoBackend::create(
            engineHost.appMessenger(), [this] { ++firstFrames; }, clock);
        backend = native;
    } else {
        backend = MethodChannelGameStreamVideoBackend::create(engineHost.appMessenger(), [this] { ++firstFrames; });
    }
    // Key-frame requests are handed to `work`, so the destructor's wait covers them too.
    adapter = GameStreamVideoAdapter::create(
        backend, clock,
        {.onFrameDecoded =
             [this](std::uint32_t index) {
                 ++decodedFrames;
                 session->reportFrameDecoded(index);
             },
         .onFrameTelemetry =
             [this](const GameStreamVideoTelemetry& telemetry) { session->reportVideoTelemetry(telemetry); },
         .onKeyframeRequired = [this](const QString& reason) { work->track(session->requestIdr(reason)); },
         .onOutputDimensions = [this](
                                   std::int64_t width,
                                   std::int64_t height) { session->reportDecodedDimensions(int(width), int(height)); },
         .onSustainedBackpressure = [this] { session->reportDecoderBackpressure(); }});
    const auto ready =
        waitWithin(adapter->initialize(640, 360, 30, [this](GsVideoFrameHandler onFrame, GsVideoCodecSet codecs) {
            // The adapter supplies the frame handler and codecs while it initializes; the wrapper
            // counts each frame the session delivers before passing it on.
            return session->configureVideoDecoder(
                [this, onFrame = std::move(onFrame)](const GsVideoFrame& frame) {
                    ++appFrames;
                    onFrame(frame);
                },
                std::move(codecs));
        }));
    // Three checks in turn: the wait gave a result, the result holds a value, and that value is
    // true.
    ASSERT_TRUE(ready && ready->has_value() && **ready) << "the program's decoder is ready";
    if (!nativeReceiver) return;
    ASSERT_TRUE(adapter->state().surface->nativeReceiverSupported());
    // Natively received frames bypass the handler wrapped above, so the adapter learns of progress
    // and failure through these two hooks, set before the session gets the receiver.
    native->onNativeProgress = [this](const GameStreamVideoSubmitResult& progress) {
        adapter->observeNativeVideo(progress);
    };
    native->onNativeFailure = [this](const QString& reason) {
        nativeFailures.push_back(reason);
        adapter->failNativeVideo(reason);
    };
    ASSERT_TRUE(session->configureNativeVideoReceiver(native).has_value());
}

bool NativeHostVideoStream::connect() {
    const TaskProbe<bool> connecting(session->connect({.targetBitrateKbps = 4000,
                                                       .targetFps = 30,
                                                       .initialBitrateKbps = 2000,
                                                       .codecPreference = QStringLiteral("h264"),
                                                       .initialFps = 30,
                                                       .height = 360,
                                                       .width = 640}));
    // The probe is polled while the clock is driven, and its value is read only once it has
    // settled; running out of time gives false.
    return driveUntil(clock, [&] { return connecting.settled(); }) && connecting.value();
}

GameStreamWorkerCrypto NativeHostVideoStream::workerCrypto() {
    return {{}, nativeHostBridge().fecReconstruct()};
}

}  // namespace lumaris::app::testing
