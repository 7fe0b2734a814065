/*
 * Brings up one GameStream connection, from launch data to a committed picture, or ends in a
 * fallback. connect() enters start(), and run() installs the endpoint, builds the video adapter
 * and launches the session; launchAndCommit() then waits for a first frame, adds audio and commits
 * to the context. The adapter callbacks reach the shared Attempt through weak pointers and act
 * while it is current. Currency is checked again after the main suspensions, since another connect
 * may have taken over, and cleanUp() takes an attempt apart before a fallback or the H.264 retry.
 */
#include "connection/gamestream_session_start_up.hpp"

#include <QCoreApplication>

#include <stdexcept>

#include "connection/connection_log.hpp"
#include "connection/gamestream_start_up_rules.hpp"
#include "core/resolution_preset.hpp"
#include "core/task_start.hpp"

namespace lumaris::app {

// One call of the start-up; the callbacks of its adapters share it.
struct GameStreamSessionStartUp::Attempt {
    std::shared_ptr<GameStreamStartUpContext> context;
    std::optional<QString> codecOverride;
    GameStreamSessionNotifier* session = nullptr;
    std::shared_ptr<GameStreamVideoAdapter> video;
    std::shared_ptr<GameStreamAudioAdapter> audio;
    WebRtcViewerSession* companion = nullptr;
    // True from a successful session connect until cleanUp() clears it; it tells cleanUp() whether
    // there is a session to disconnect.
    bool launched = false;
    // Set just before the context commits. After that nobody waits for the adapters any more, so
    // their failure callbacks must act themselves: video schedules a fallback, audio drops its
    // adapter.
    bool mediaCommitted = false;
    // Filled when the decoder fails before firstFrame is set, so that launchAndCommit() can tell
    // this wake-up from a real frame.
    std::optional<QString> decoderFailure;
    // Completed by the first decoded frame, the first rendered picture or a decoder failure.
    std::shared_ptr<AsyncEvent> firstFrame = std::make_shared<AsyncEvent>();
    // This tracker and its stopwatch serve the first-frame supervisor and are set and cleared
    // together. They are separate from the pair below, which goes to the committed watch.
    std::shared_ptr<GameStreamVideoLivenessTracker> firstFrameTracker;
    std::shared_ptr<GameStreamStopwatch> firstFrameStopwatch;
    std::unique_ptr<ClockTimer> supervisorTimer;
    // What the committed liveness watch takes over.
    std::shared_ptr<GameStreamVideoLivenessTracker> tracker;
    std::shared_ptr<GameStreamStopwatch> stopwatch;
    // Frames handed to the decoder, and frames it decoded, before the first picture.
    int deliveredFrames = 0;
    int decodedFrames = 0;

    bool isCurrent() const { return context->isCurrent(); }
    bool ownsVideo(const std::shared_ptr<GameStreamVideoAdapter>& adapter) const {
        return adapter && context->ownsVideoAdapter(adapter);
    }
    void completeFirstFrame() {
        // The supervisor stops first, so that it asks for no more keyframes once the wait is over.
        stopSupervisor(*this);
        if (!firstFrame->isSet()) firstFrame->set();
    }
};

// The rates a session runs at, read for a recovery reconnect.
class GameStreamSessionStartUp::SessionRates final : public GameStreamRateFigureSource {
public:
    // Reads the session at the time of each call, so a recovery sees the current figures. The
    // session must outlive this object.
    explicit SessionRates(const GameStreamSessionNotifier& session) : session_(session) {}
    GameStreamRateFigures rateFigures() const override {
        return {session_.currentBitrateKbps(), session_.currentFps(), session_.targetBitrateKbps(),
                session_.targetFps()};
    }

private:
    const GameStreamSessionNotifier& session_;
};

namespace {

// The program decodes GameStream video with libavcodec's software decoders, which stand in for the
// hardware decoders of other platforms.
const QString kNativeDecoderName = QStringLiteral("libavcodec");

// Carries a reason out of run(); start() catches it, logs it and falls back.
class StartUpFailure final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool hasText(const std::optional<QString>& text) {
    return text && !text->isEmpty();
}

}  // namespace

GameStreamSessionStartUp::GameStreamSessionStartUp(GameStreamSessionStartUpParts parts) : parts_(std::move(parts)) {}

GameStreamSessionStartUp::~GameStreamSessionStartUp() = default;

const GameStreamRateFigureSource& GameStreamSessionStartUp::ratesOf(GameStreamSessionNotifier& session) {
    // There is one reader per session address. It lives on the heap, so the returned reference
    // stays valid when rates_ gains further entries.
    auto& rates = rates_[&session];
    if (!rates) rates = std::make_unique<SessionRates>(session);
    return *rates;
}

QCoro::Task<bool> GameStreamSessionStartUp::connect(std::shared_ptr<GameStreamStartUpContext> context) {
    // Lets go of the last committed attempt. The adapter callbacks hold an Attempt weakly, so
    // committed_ is what keeps it alive once its start-up has returned.
    committed_.reset();
    co_return co_await start(std::move(context), std::nullopt);
}

QCoro::Task<bool> GameStreamSessionStartUp::start(std::shared_ptr<GameStreamStartUpContext> context,
                                                  std::optional<QString> codecOverride) {
    if (!context->isCurrent()) co_return false;
    const DeviceInfo& target = context->target();
    if (hasText(target.reconnectPin) && !target.hostClientId.isEmpty()) {
        parts_.viewerSessions.sessionFor(target.hostClientId).setReconnectInfo(target.deviceId, *target.reconnectPin);
    }
    context->clearFallbackHold();
    context->beginConnecting();
    auto attempt = std::make_shared<Attempt>();
    attempt->context = std::move(context);
    attempt->codecOverride = std::move(codecOverride);
    const std::weak_ptr<void> lifetime = lifetime_;
    // C++ allows no co_await inside a catch block, so the message is carried out of it and the
    // fallback runs below.
    std::optional<QString> error;
    try {
        co_return co_await run(attempt);
    } catch (...) {
        error = describeFailure(std::current_exception());
    }
    // With the object gone, fallBack() may no longer be called on it; the attempt ends without
    // touching a member.
    if (lifetime.expired()) co_return false;
    qCCritical(connectionManagerLog).noquote() << QStringLiteral("GameStream connection error: ") + *error;
    co_return co_await fallBack(attempt, QStringLiteral("GameStream connection error"));
}

QCoro::Task<bool> GameStreamSessionStartUp::run(std::shared_ptr<Attempt> attempt) {
    GameStreamStartUpContext& context = *attempt->context;
    // A copy keeps the launch data constant across the suspensions below, whatever the context
    // does with its own target. The H.264 retry enters run() again and so reads the target anew.
    const DeviceInfo target = context.target();
    const AppSettings& settings = parts_.settings.settings();
    const GameStreamLaunchRates rates = gameStreamLaunchRates(target, settings);
    if (rates.initialFps != rates.targetFps) {
        qCInfo(connectionManagerLog).noquote()
            << QStringLiteral("Android GameStream frame-rate ceiling: requested %1fps, starting at %2fps")
                   .arg(rates.targetFps)
                   .arg(rates.initialFps);
    }
    const bool publicRoute = isPublicGameStreamLaunchRoute(target);
    if (!target.localIp) throw StartUpFailure("No host address available");
    GameStreamSessionNotifier& session = parts_.sessions.notifierFor(*target.localIp);
    attempt->session = &session;
    context.adoptSession(session, ratesOf(session));

    if (!hasText(target.viewerClientId)) {
        co_return co_await fallBack(attempt, QStringLiteral("No signaling-authorized GameStream identity"));
    }
    // The endpoint below dereferences these optionals, so a new mandatory field there needs its
    // check here. A missing port is no failure: the default HTTPS port replaces it.
    if (!hasText(target.gameStreamHostId) || !hasText(target.gameStreamSignalingSessionId) ||
        !target.gameStreamLaunchToken || target.gameStreamLaunchToken->isEmpty() ||
        !target.gameStreamLaunchExpiresAtMs || !target.gameStreamCertificateSha256) {
        co_return co_await fallBack(attempt, QStringLiteral("No authenticated GameStream capability"));
    }
    const auto installed = session.setAuthenticatedEndpoint({
        .certificateSha256 = *target.gameStreamCertificateSha256,
        .controlViaSignaling = target.gameStreamControlViaSignaling,
        .expiresAtMs = *target.gameStreamLaunchExpiresAtMs,
        .hostClientId = *target.gameStreamHostId,
        .hostNvhttpsPort = target.localPort.value_or(kDefaultGameStreamHttpsPort),
        .launchToken = target.gameStreamLaunchToken->toQString(),
        .signalingSessionId = *target.gameStreamSignalingSessionId,
        .udpTargets = target.gameStreamUdpTargets,
        .viewerClientId = *target.viewerClientId,
    });
    if (!installed) throw StartUpFailure(installed.error().message.toStdString());

    const bool nativeResolution = settings.streamResolution == kNativeResolution;
    if (nativeResolution) {
        const int monitor = context.rememberedMonitor();
        const auto bound = co_await session.preselectNativeMonitor(monitor);
        // A failed binding falls back only while the attempt is current. A stale attempt passes
        // through and is stopped by the check after the next wait.
        if (!bound && context.isCurrent()) {
            co_return co_await fallBack(
                attempt, QStringLiteral("Selected host monitor could not be bound to this Native launch"));
        }
        if (bound) context.launchesOnMonitor(monitor);
    }
    const auto native = co_await session.preflightNativeDisplayDimensions();
    if (!context.isCurrent()) co_return false;
    const GameStreamVideoDimensions launch = resolveGameStreamLaunchDimensions(
        native ? std::optional(GameStreamVideoDimensions{native->width, native->height}) : std::nullopt,
        settings.streamResolution);
    if (nativeResolution && !native) {
        qCWarning(connectionManagerLog)
            << "Host did not advertise native display dimensions; using explicit 1920x1080 compatibility launch";
    }
    const int ceiling = effectiveAndroidGameStreamBitrateKbps(settings.preferredCodec, rates.initialFps, launch.height,
                                                              rates.targetBitrateKbps, launch.width);
    // The limit applies to the starting bitrate on public routes. If the function turns a
    // requested 20000 kbit/s into 15000, a public route starts at 15000 and a private one at
    // 20000. The ceiling above goes into the log line alone; the request carries the unchanged
    // target bitrate.
    const int startingBitrate =
        publicRoute ? effectiveAndroidGameStreamBitrateKbps(settings.preferredCodec, rates.initialFps, launch.height,
                                                            rates.initialBitrateKbps, launch.width)
                    : rates.initialBitrateKbps;
    if (startingBitrate != rates.initialBitrateKbps) {
        qCInfo(connectionManagerLog).noquote()
            << QStringLiteral(
                   "Desktop GameStream starting bitrate: requested %1kbps, using %2kbps%3 for %4x%5@%6 %7 "
                   "(clean-link ceiling %8kbps)")
                   .arg(rates.initialBitrateKbps)
                   .arg(startingBitrate)
                   .arg(publicRoute ? QStringLiteral(" on public UDP") : QString())
                   .arg(launch.width)
                   .arg(launch.height)
                   .arg(rates.initialFps)
                   .arg(settings.preferredCodec)
                   .arg(ceiling);
    }
    context.setFrameRateInUse(rates.initialFps);

    if (!target.hostClientId.isEmpty()) {
        // A recovery prefers the companion that the context remembers; otherwise the host's viewer
        // session serves. Without a host client id the pointer stays null, and the connection can
        // still commit without a companion.
        WebRtcViewerSession* remembered = target.gameStreamRecoveryOnly ? context.recoveryCompanion() : nullptr;
        attempt->companion =
            remembered != nullptr ? remembered : &parts_.viewerSessions.sessionFor(target.hostClientId);
    }

    const std::weak_ptr<Attempt> weak = attempt;
    // The attempt owns the adapter and the adapter owns this back-end, so a strong capture would
    // form a cycle that keeps them alive. A rendered picture ends the first-frame wait by itself,
    // even if no decode report has come.
    GameStreamVideoBackends backends = parts_.videoBackend([weak] {
        const auto self = weak.lock();
        if (!self || !self->isCurrent() || !self->ownsVideo(self->video)) return;
        self->video->markNativeFrameRendered();
        // The stopwatch needs no check of its own, because it is set and cleared together with the
        // tracker. This must come before completeFirstFrame(), which clears both.
        if (self->firstFrameTracker) self->firstFrameTracker->recordDecodedFrame(self->firstFrameStopwatch->elapsed());
        self->context->recordVideoLiveness(std::nullopt, true);
        if (!self->firstFrame->isSet()) self->completeFirstFrame();
    });
    co_await context.disposePreviousAdapters();
    // Neither a new adapter nor a launched session exists yet, so this exit, unlike the later
    // ones, skips cleanUp().
    if (!context.isCurrent()) co_return false;
    attempt->video = GameStreamVideoAdapter::create(std::move(backends.decoder), parts_.clock, videoCallbacks(attempt));
    // Adoption comes before initialize(), because the callbacks ignore events from an adapter that
    // the context does not own.
    context.adoptVideoAdapter(attempt->video);
    // The result of initialize() is discarded; the adapter's phase and surface, read below, show
    // whether it succeeded.
    GameStreamSessionNotifier* sessionPointer = &session;
    (void)co_await attempt->video->initialize(launch.width, launch.height, rates.initialFps,
                                              [sessionPointer](GsVideoFrameHandler onFrame, GsVideoCodecSet codecs) {
                                                  return sessionPointer->configureVideoDecoder(std::move(onFrame),
                                                                                               std::move(codecs));
                                              });
    if (!context.isCurrent()) {
        co_await cleanUp(attempt);
        co_return false;
    }
    const GameStreamVideoAdapterState& videoState = attempt->video->state();
    if (videoState.phase != GameStreamVideoAdapterPhase::ready || !videoState.surface) {
        co_return co_await fallBack(attempt, QStringLiteral("Native GameStream decoder initialization failed"));
    }
    // Without the program's native receiver the session's receive worker reads the stream.
    if (backends.nativeReceiver && videoState.surface->nativeReceiverSupported()) {
        feedFromNativeReceiver(*attempt, std::move(backends.nativeReceiver));
    }

    // Ends the watch of an earlier stream. The new one starts only after the commit, with the
    // stopwatch and tracker made here.
    context.stopLivenessWatch();
    attempt->stopwatch = std::make_shared<GameStreamStopwatch>(parts_.clock);
    // The adapter reports the settlement of every submission it makes.
    attempt->tracker = std::make_shared<GameStreamVideoLivenessTracker>(*GameStreamVideoLivenessTracker::create(true));

    // The retry's override comes first, then the target's codec, then "auto". For a target codec
    // of "av1" the first try asks for av1 and the retry for h264.
    const QString codec =
        attempt->codecOverride.value_or(target.codec.isEmpty() ? QStringLiteral("auto") : target.codec);
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    GameStreamConnectRequest request{.targetBitrateKbps = rates.targetBitrateKbps,
                                     .targetFps = rates.targetFps,
                                     .initialBitrateKbps = startingBitrate,
                                     .codecPreference = codec,
                                     .dynamicResolutionSupported = videoState.surface->dynamicResolutionSupported(),
                                     .initialFps = rates.initialFps,
                                     .height = launch.height,
                                     .width = launch.width};
    // The flag is stored before the currency check, so that cleanUp() also disconnects a session
    // that was launched for an attempt gone stale meanwhile.
    attempt->launched = co_await session.connect(std::move(request));
    if (!context.isCurrent()) {
        co_await cleanUp(attempt);
        co_return false;
    }
    if (!attempt->launched) {
        const QString message = session.state().errorMessage.value_or(QString()).trimmed();
        // Reasons are made before the co_await: a conditional temporary inside it is destroyed twice
        // by this compiler.
        QString reason = QStringLiteral("GameStream launch failed");
        if (!message.isEmpty()) reason += QStringLiteral(": ") + message;
        co_return co_await fallBack(attempt, std::move(reason));
    }
    co_return co_await launchAndCommit(std::move(attempt));
}

QCoro::Task<bool> GameStreamSessionStartUp::launchAndCommit(std::shared_ptr<Attempt> attempt) {
    GameStreamStartUpContext& context = *attempt->context;
    GameStreamSessionNotifier& session = *attempt->session;
    const bool publicRoute = isPublicGameStreamLaunchRoute(context.target());
    context.watchSessionState();

    startSupervisor(attempt);
    const std::chrono::seconds timeout = gameStreamFirstFrameTimeout(publicRoute);
    bool timedOut = false;
    // The callback writes timedOut by reference, so the timer handle must not outlive that
    // variable; being declared later, it is destroyed first.
    const auto deadline = parts_.clock.startTimer(timeout, [&timedOut, firstFrame = attempt->firstFrame] {
        timedOut = true;
        if (!firstFrame->isSet()) firstFrame->set();
    });
    // A start-up that was left, or replaced, lets its stream go now rather than at the limit: on the
    // next turn of the loop, once what superseded it has taken over the connection.
    context.superseded()->whenSet([weak = std::weak_ptr(attempt->firstFrame)] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (const auto firstFrame = weak.lock(); firstFrame && !firstFrame->isSet()) firstFrame->set();
            },
            Qt::QueuedConnection);
    });
    // A frame, a decoder failure, the time limit and a superseding connect all set this event. The
    // checks below sort them out in turn: timedOut, then decoderFailure, then isCurrent(); what
    // remains is a first frame.
    co_await attempt->firstFrame->wait();
    if (timedOut) {
        stopSupervisor(*attempt);
        const std::optional<GsVideoCodec> negotiated = session.state().videoCodec;
        const auto seconds = QString::number(timeout.count());
        // Frames that arrive but do not decode point at the codec. With 12 HEVC frames delivered
        // and 0 decoded the retry runs; with 0 delivered, or with H.264 already negotiated, the
        // fallback follows. The retry sets codecOverride, so it happens at most once per
        // connect().
        if (!attempt->codecOverride && attempt->deliveredFrames > 0 && attempt->decodedFrames == 0 && negotiated &&
            *negotiated != GsVideoCodec::H264) {
            qCInfo(connectionManagerLog).noquote()
                << QStringLiteral(
                       "GameStream delivered %1 %2 frame(s) but decoded none in %3s; retrying on H.264 "
                       "before falling back")
                       .arg(attempt->deliveredFrames)
                       .arg(displayName(*negotiated), seconds);
            co_await cleanUp(attempt);
            if (!context.isCurrent()) co_return false;
            // The host spent the grant at the first launch.
            const auto renewed = co_await context.renewLaunchGrant(QStringLiteral("h264"));
            if (!context.isCurrent()) co_return false;
            if (!renewed) {
                QString reason =
                    QStringLiteral("No fresh GameStream launch grant for the H.264 retry: ") + renewed.error();
                // Goes straight to the context, because cleanUp() has already run for this
                // attempt.
                co_return co_await context.fallBack(std::move(reason));
            }
            // start() builds a fresh Attempt with its own event, counters and adapters; nothing is
            // carried over from this one but the context.
            co_return co_await start(attempt->context, QStringLiteral("h264"));
        }
        QString reason = QStringLiteral("GameStream produced no decoded video within %1 seconds").arg(seconds);
        co_return co_await fallBack(attempt, std::move(reason));
    }
    if (attempt->decoderFailure) {
        QString reason =
            QStringLiteral("Native GameStream decoder failed before first frame: ") + *attempt->decoderFailure;
        co_return co_await fallBack(attempt, std::move(reason));
    }
    if (!context.isCurrent()) {
        co_await cleanUp(attempt);
        co_return false;
    }
    // Asked twice, before and after the audio set-up. A decoder that fails between the first frame
    // and the commit triggers no action in its state callback, so the second call is what notices
    // it.
    const auto surfaceReady = [&] {
        const GameStreamVideoAdapterState& state = attempt->video->state();
        return state.phase == GameStreamVideoAdapterPhase::ready && state.surface.has_value();
    };
    if (!surfaceReady()) {
        co_return co_await fallBack(attempt,
                                    QStringLiteral("Native GameStream decoder failed before first-frame commit"));
    }
    const std::optional<GsVideoCodec> codec = session.state().videoCodec;
    if (!codec) {
        co_return co_await fallBack(attempt, QStringLiteral("GameStream did not publish its negotiated video codec"));
    }

    const std::weak_ptr<Attempt> weak = attempt;
    auto audio = GameStreamAudioAdapter::create(
        parts_.audioBackend(), parts_.clock,
        [weak] {
            const auto self = weak.lock();
            if (!self || !self->isCurrent() || self->companion == nullptr) return;
            // GameStream audio takes the place of the companion's remote audio, and the context is
            // told which session was muted.
            self->companion->setRemoteAudioEnabled(false);
            self->context->rememberMutedWebRtcAudio(*self->companion);
        },
        [weak](const GameStreamAudioAdapterState& state) {
            const auto self = weak.lock();
            if (!self || !self->isCurrent() || state.phase != GameStreamAudioAdapterPhase::failed) return;
            const QString text = state.error.value_or(QStringLiteral("Native audio decoder failed"));
            qCWarning(connectionManagerLog).noquote()
                << QStringLiteral("GameStream audio failed; keeping video/input active: ") + text;
            // Before the commit, the check after initialize() drops a failed adapter. Later nobody
            // is waiting for it, so the callback does.
            if (self->mediaCommitted) self->context->dropAudioAdapter(self->audio);
        });
    attempt->audio = audio;
    context.adoptAudioAdapter(audio);
    GameStreamSessionNotifier* sessionPointer = &session;
    const auto audioReady = co_await audio->initialize(
        [sessionPointer](GsAudioPacketHandler handler) { return sessionPointer->configureAudioDecoder(handler); },
        [sessionPointer](const GsAudioPacketHandler& handler) { sessionPointer->clearAudioDecoder(handler); });
    // Audio is not a condition for the commit. When it fails, its adapter is disposed and
    // forgotten by both the context and the attempt, and the start-up goes on with video and
    // input.
    if (!audioReady || !*audioReady || audio->state().phase != GameStreamAudioAdapterPhase::ready) {
        co_await audio->dispose();
        context.dropAudioAdapter(audio);
        attempt->audio.reset();
        qCWarning(connectionManagerLog)
            << "Native GameStream Opus playback initialization failed; continuing with GameStream video and input";
    }
    if (!context.isCurrent()) {
        co_await cleanUp(attempt);
        co_return false;
    }

    if (!surfaceReady()) {
        co_return co_await fallBack(attempt, QStringLiteral("Native GameStream decoder failed during media commit"));
    }
    // No suspension follows from here to the end, so the currency and decoder checks above still
    // hold while the connection is committed. A co_await added below would need them repeated.
    attempt->mediaCommitted = true;
    committed_ = attempt;
    const GameStreamVideoSurface& surface = *attempt->video->state().surface;
    const GsSessionState& sessionState = session.state();
    context.commit(
        {.codec = *codec,
         .encoderName = sessionState.encoderName.isEmpty() ? std::nullopt : std::optional(sessionState.encoderName),
         .decoderName = kNativeDecoderName,
         .hardwareAccelerated = false,
         .cursorEmbeddedInVideo = sessionState.cursorEmbeddedInVideo},
        {sessionState.width, sessionState.height}, {.textureId = surface.textureId()});
    QStringList codecs;
    for (const GsVideoCodec supported : surface.supportedCodecs()) codecs.append(wireName(supported));
    qCInfo(connectionManagerLog).noquote()
        << QStringLiteral("GameStream connection established after native first-frame decode (macos; codecs: %1)")
               .arg(codecs.join(u','));
    context.startLivenessWatch(attempt->stopwatch, attempt->tracker, attempt->video);

    // The companion needs the signaling pair to attach to the accepted connection. Without a pair,
    // or when it cannot adopt one, the pointer is cleared; video stays up, and the audio callback
    // then leaves that session alone.
    const auto pair = context.signalingPair();
    if (attempt->companion != nullptr &&
        (!pair || !attempt->companion->startCompanionForAcceptedGameStream(pair->first, pair->second))) {
        qCWarning(connectionManagerLog)
            << "Fresh GameStream committed but its companion could not adopt its authenticated signaling pair";
        attempt->companion = nullptr;
    }
    if (attempt->companion != nullptr) {
        context.adoptCompanion(*attempt->companion);
    } else {
        qCWarning(connectionManagerLog)
            << "No WebRTC signaling session id for this GameStream connection; host cursor, monitor controls, "
               "clipboard sync and file transfer are unavailable";
    }
    co_return true;
}

GameStreamVideoAdapterCallbacks GameStreamSessionStartUp::videoCallbacks(const std::shared_ptr<Attempt>& attempt) {
    const std::weak_ptr<Attempt> weak = attempt;
    // The attempt while its connect is current and its adapter still the connection's.
    const auto live = [weak]() -> std::shared_ptr<Attempt> {
        // Returning a strong pointer keeps the attempt alive for the rest of the callback, even if
        // the callback makes its last owner let go.
        auto self = weak.lock();
        return self && self->isCurrent() && self->ownsVideo(self->video) ? self : nullptr;
    };
    return {
        .onFrameDecoded =
            [live](std::uint32_t frameIndex) {
                const auto self = live();
                if (!self) return;
                // Counted before the wait can end, as the H.264 retry depends on this being 0 at
                // the time limit.
                ++self->decodedFrames;
                self->session->reportFrameDecoded(frameIndex);
                // A decoded frame reports its index with false; the render callback in run()
                // passes true and has no index to give.
                self->context->recordVideoLiveness(frameIndex, false);
                if (!self->firstFrame->isSet()) self->completeFirstFrame();
            },
        .onFrameSubmitted =
            [live](const GsVideoFrame& frame) {
                const auto self = live();
                if (!self) return;
                ++self->deliveredFrames;
                self->context->recordSubmissionStarted(frame.frameIndex, frame.isKeyframe);
            },
        .onFrameTelemetry =
            [live](const GameStreamVideoTelemetry& telemetry) {
                const auto self = live();
                if (!self) return;
                // Settles what recordSubmissionStarted() opened in onFrameSubmitted, so dropping
                // either call would leave the two sides uneven.
                self->context->recordSubmissionSettled(telemetry);
                self->session->reportVideoTelemetry(telemetry);
            },
        .onKeyframeRequired =
            [live](const QString& reason) {
                if (const auto self = live()) {
                    // The session and reason are parameters, not captures: a coroutine lambda's
                    // captures die with the lambda object at the end of this statement, while
                    // parameters are kept in the coroutine frame.
                    [](GameStreamSessionNotifier* session, QString why) -> QCoro::Task<> {
                        co_await session->requestIdr(std::move(why));
                    }(self->session, reason);
                }
            },
        .onOutputDimensions =
            [live](std::int64_t width, std::int64_t height) {
                if (const auto self = live()) self->session->reportDecodedDimensions(int(width), int(height));
            },
        .onStateChanged =
            [live](const GameStreamVideoAdapterState& state) {
                const auto self = live();
                if (!self || state.phase != GameStreamVideoAdapterPhase::failed) return;
                const QString text = state.error.value_or(QStringLiteral("Native video decoder failed"));
                qCWarning(connectionManagerLog).noquote()
                    << QStringLiteral("Native GameStream decoder failed: ") + text;
                // Before the first frame the failure ends the wait, and launchAndCommit() falls
                // back with this text. After the commit nobody is waiting, so the context
                // schedules the fallback. Between the two, launchAndCommit() reads the adapter's
                // state itself.
                if (!self->firstFrame->isSet()) {
                    self->decoderFailure = text;
                    self->completeFirstFrame();
                } else if (self->mediaCommitted) {
                    self->context->scheduleCommittedFallback(self->audio, text, self->video);
                }
            },
        .onSustainedBackpressure =
            [live] {
                const auto self = live();
                if (!self) return;
                qCWarning(connectionManagerLog).noquote()
                    << QStringLiteral(
                           "GameStream decoder backpressure detected; requested %1 FPS, recovering with a fresh IDR")
                           .arg(self->context->frameRateInUse());
                self->session->reportDecoderBackpressure();
            },
    };
}

void GameStreamSessionStartUp::feedFromNativeReceiver(const Attempt& attempt,
                                                      std::shared_ptr<MethodChannelNativeVideoBackend> receiver) {
    // The adapter owns the back-end: the back-end holds it weakly.
    const std::weak_ptr<GameStreamVideoAdapter> video = attempt.video;
    // Both hooks are set before the receiver is moved into the session, because the pointer is
    // empty afterwards and early progress would find no listener.
    receiver->onNativeProgress = [video](const GameStreamVideoSubmitResult& progress) {
        if (const auto adapter = video.lock()) adapter->observeNativeVideo(progress);
    };
    receiver->onNativeFailure = [video](const QString& reason) {
        if (const auto adapter = video.lock()) adapter->failNativeVideo(reason);
    };
    const auto configured = attempt.session->configureNativeVideoReceiver(std::move(receiver));
    // Thrown from inside run(), so start() cleans up the attempt and falls back.
    if (!configured) throw StartUpFailure(configured.error().message.toStdString());
}

void GameStreamSessionStartUp::startSupervisor(const std::shared_ptr<Attempt>& attempt) {
    attempt->firstFrameStopwatch = std::make_shared<GameStreamStopwatch>(parts_.clock);
    attempt->firstFrameTracker = std::make_shared<GameStreamVideoLivenessTracker>(
        *GameStreamVideoLivenessTracker::create(false, kFirstFrameFallbackAfter));
    const std::weak_ptr<Attempt> weak = attempt;
    // The supervisor is a chain of timers: superviseFirstFrame() arms the next one as its last
    // step, so returning early ends the chain. The weak pointer keeps the timer, which the attempt
    // owns, from holding the attempt alive.
    attempt->supervisorTimer = parts_.clock.startTimer(kSupervisorInterval, [this, weak] {
        if (const auto self = weak.lock()) superviseFirstFrame(self);
    });
}

void GameStreamSessionStartUp::superviseFirstFrame(const std::shared_ptr<Attempt>& attempt) {
    attempt->supervisorTimer.reset();
    // A first frame, or a session or adapter that is no longer the connection's, ends the
    // supervision for good.
    if (!attempt->isCurrent() || !attempt->context->ownsSession(*attempt->session) ||
        !attempt->ownsVideo(attempt->video) || attempt->firstFrame->isSet() || !attempt->firstFrameTracker ||
        !attempt->firstFrameStopwatch) {
        stopSupervisor(*attempt);
        return;
    }
    const auto tracker = attempt->firstFrameTracker;
    switch (tracker->poll(attempt->firstFrameStopwatch->elapsed())) {
        case GameStreamVideoLivenessAction::requestIdr: {
            const std::weak_ptr<Attempt> weak = attempt;
            attempt->context->requestTrackedRecoveryIdr(
                attempt->firstFrameStopwatch,
                [weak, tracker] {
                    // The context can ask this after the present check has finished. Comparing the
                    // trackers shows whether the supervision that made the request is still
                    // running.
                    const auto self = weak.lock();
                    return self && self->isCurrent() && self->context->ownsSession(*self->session) &&
                           self->firstFrameTracker == tracker && !self->firstFrame->isSet();
                },
                QStringLiteral("startup video has no decoded frame after 2 seconds"), tracker);
            break;
        }
        // This action does not end the connection. The supervisor gives up after one last keyframe
        // request, and the deadline in launchAndCommit() decides what happens if that brings no
        // picture either.
        case GameStreamVideoLivenessAction::fallback:
            stopSupervisor(*attempt);
            [](GameStreamSessionNotifier* session) -> QCoro::Task<> {
                co_await session->requestIdr(
                    QStringLiteral("startup video still has no decoded frame after bounded recovery"));
            }(attempt->session);
            return;
        case GameStreamVideoLivenessAction::holdStaticFrame:
        case GameStreamVideoLivenessAction::none:
            break;
    }
    const std::weak_ptr<Attempt> weak = attempt;
    attempt->supervisorTimer = parts_.clock.startTimer(kSupervisorInterval, [this, weak] {
        if (const auto self = weak.lock()) superviseFirstFrame(self);
    });
}

// Further calls change nothing, so cleanUp() can run this after completeFirstFrame() already has.
void GameStreamSessionStartUp::stopSupervisor(Attempt& attempt) {
    attempt.supervisorTimer.reset();
    attempt.firstFrameStopwatch.reset();
    attempt.firstFrameTracker.reset();
}

// The attempt is taken by value, which keeps it and its context alive across both waits.
QCoro::Task<bool> GameStreamSessionStartUp::fallBack(std::shared_ptr<Attempt> attempt, QString reason) {
    // The context falls back to WebRTC, or fails the connection when the target allows no fallback.
    co_await cleanUp(attempt);
    co_return co_await attempt->context->fallBack(std::move(reason));
}

QCoro::Task<> GameStreamSessionStartUp::cleanUp(std::shared_ptr<Attempt> attempt) {
    GameStreamStartUpContext& context = *attempt->context;
    stopSupervisor(*attempt);
    // The running watch may belong to a newer connection. Comparing the trackers makes sure that
    // only this attempt's own watch is stopped.
    if (attempt->tracker && context.livenessTrackerIs(attempt->tracker)) context.stopLivenessWatch();
    attempt->stopwatch.reset();
    attempt->tracker.reset();
    // Comes before the first suspension, while the attempt still holds both adapters for their
    // disposal below.
    context.releaseAttempt(attempt->video, attempt->audio);
    if (attempt->launched && attempt->session != nullptr) {
        // Cleared before the wait, so that a second cleanUp() entered meanwhile does not
        // disconnect again. The exchanges below do the same for the adapters: the pointer is empty
        // before dispose() can suspend.
        attempt->launched = false;
        co_await attempt->session->disconnect();
    }
    if (auto audio = std::exchange(attempt->audio, nullptr)) co_await audio->dispose();
    if (auto video = std::exchange(attempt->video, nullptr)) co_await video->dispose();
}

}  // namespace lumaris::app
