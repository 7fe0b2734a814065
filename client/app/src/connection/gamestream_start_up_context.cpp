/*
 * Carries out the steps of one GameStream connect on the connection manager, refusing most of them
 * once that connect has been superseded. The context keeps a reference to the manager, its
 * lifetime token and the generation it was built for, and most methods test the last two before
 * they change the manager. Adopting a session comes first: the liveness watch, the recovery key
 * frames, the state watch and the committed fallback do nothing until it has happened. From there
 * an attempt either commits its media or is undone by releasing it or falling back. Those two
 * paths compare the adopted session with the one the manager holds, so a session adopted by a
 * later connect is left in place.
 */
#include "connection/gamestream_start_up_context.hpp"

#include "gamestream/gamestream_quality_messages.hpp"

namespace lumaris::app {

ConnectionManagerNotifier::StartUpContext::StartUpContext(ConnectionManagerNotifier& manager, DeviceInfo target,
                                                          std::int64_t generation)
    : manager_(manager),
      lifetime_(manager.lifetime_),
      target_(std::move(target)),
      generation_(generation),
      superseded_(manager.isCurrent(generation) ? manager.generationEnded_ : std::make_shared<AsyncEvent>()) {
    // A generation that has already ended gets an event of its own, set at once, so waits on it
    // finish immediately. The manager's event would belong to the generation running now and would
    // stay unset until that one ends.
    if (!manager.isCurrent(generation)) superseded_->set();
}

bool ConnectionManagerNotifier::StartUpContext::isCurrent() const {
    // The order matters: `manager_` is a plain reference and may be touched only once the lifetime
    // token shows that the manager still exists.
    return !lifetime_.expired() && manager_.isCurrent(generation_);
}

void ConnectionManagerNotifier::StartUpContext::beginConnecting() {
    if (!isCurrent()) return;
    // A recovery's attempt goes on reconnecting the session it replaces.
    manager_.setState({.mode = ConnectionMode::GameStreamDirect,
                       .phase = ConnectionPhase::GameStreamConnecting,
                       .isConnected = false,
                       .gameStreamUsesStunP2P = target_.gameStreamControlViaSignaling,
                       .reconnecting = target_.gameStreamRecoveryOnly && manager_.state_.reconnecting,
                       .clearGameStreamMedia = true,
                       .clearVideoSurface = true,
                       .clearGameStreamDisplayModes = true});
}

namespace {

HostDisplayMode displayModeOf(const GsHostDisplayMode& mode) {
    return {mode.width, mode.height, mode.refreshRate};
}

}  // namespace

void ConnectionManagerNotifier::StartUpContext::adoptSession(GameStreamSessionNotifier& session,
                                                             const GameStreamRateFigureSource& rates) {
    if (!isCurrent()) return;
    // Kept apart from the manager's own pointer, which a later connect may replace; comparing the
    // two later tells whether the manager still runs this attempt's session.
    adopted_ = &session;
    manager_.gameStream_.session = &session;
    manager_.gameStream_.rates = &rates;
    // Each acts only while this connect is current and the session still the connection's.
    const auto owned = [lifetime = lifetime_, &manager = manager_, generation = generation_, session = &session] {
        // The listeners capture these values instead of `this`, so they stay usable after the
        // context is gone. The lifetime test again precedes every use of the manager, and a
        // session that was replaced or let go fails the last comparison, which silences its
        // listeners.
        return !lifetime.expired() && manager.isCurrent(generation) && manager.gameStream_.session == session;
    };
    ConnectionManagerNotifier* manager = &manager_;
    session.setControlLivenessListener([owned, manager] {
        if (owned()) manager->recordGameStreamControlLiveness();
    });
    session.setDisplayListeners(
        [owned, manager](const std::vector<GsHostDisplayMode>& modes, const std::optional<GsHostDisplayMode>& current) {
            if (!owned()) return;
            QList<HostDisplayMode> copied;
            for (const GsHostDisplayMode& mode : modes) copied.append(displayModeOf(mode));
            const KeptHostDisplayModes kept = keepHostDisplayModes(std::move(copied));
            ConnectionStateChange change{.gameStreamDisplayModes =
                                             std::vector<HostDisplayMode>(kept.modes.begin(), kept.modes.end())};
            // Without a reported current mode the field stays unset in the change, and only the
            // mode list is passed on.
            if (current) change.gameStreamCurrentDisplay = displayModeOf(*current);
            manager->setState(change);
        },
        [owned, manager, session = &session](bool accepted, int width, int height) {
            if (!owned()) return;
            if (accepted) {
                // The answer carries no refresh rate, so 0 is recorded for it: an accepted 1920 by
                // 1080 becomes {1920, 1080, 0}.
                manager->setState({.gameStreamCurrentDisplay = HostDisplayMode{width, height, 0}});
            } else {
                // After a refusal the modes are asked for again. The session is passed as a
                // parameter, not captured, because a coroutine's parameters live in its frame
                // while the captures would vanish with this temporary lambda at its first
                // suspension. Nothing awaits the task.
                [](GameStreamSessionNotifier* target) -> QCoro::Task<> {
                    co_await target->requestDisplayModes();
                }(session);
            }
        });
}

bool ConnectionManagerNotifier::StartUpContext::ownsSession(const GameStreamSessionNotifier& session) const {
    return isCurrent() && manager_.gameStream_.session == &session;
}

std::optional<std::pair<QString, QString>> ConnectionManagerNotifier::StartUpContext::signalingPair() const {
    if (!isCurrent() || !manager_.hostPeer_ || !manager_.signalingSession_) return std::nullopt;
    return std::pair(*manager_.hostPeer_, *manager_.signalingSession_);
}

void ConnectionManagerNotifier::StartUpContext::clearFallbackHold() {
    if (isCurrent()) manager_.fallbackHoldUntil_.reset();
}

int ConnectionManagerNotifier::StartUpContext::rememberedMonitor() const {
    return manager_.monitorIntents_.forDevice(target_.deviceId);
}

void ConnectionManagerNotifier::StartUpContext::setFrameRateInUse(int fps) {
    if (isCurrent()) manager_.frameRateInUse_ = fps;
}

QCoro::Task<> ConnectionManagerNotifier::StartUpContext::disposePreviousAdapters() {
    // A copy in the coroutine frame, so that the check after the suspension does not have to read
    // a member of the context.
    const Lifetime lifetime = lifetime_;
    if (!isCurrent()) co_return;
    // The adapter is taken out of the manager before the wait, so whoever runs during the
    // suspension finds null and cannot dispose it a second time.
    if (auto audio = std::exchange(manager_.gameStream_.audio, nullptr)) {
        co_await audio->dispose();
        if (lifetime.expired()) co_return;
        // Only the manager's lifetime is tested before this, so the WebRTC audio comes back even
        // when the connect was superseded while the adapter was being disposed.
        manager_.restoreWebRtcAudio();
    }
    // Disposing the audio may have taken long enough for another connect to begin; the video
    // adapter is then left with the manager.
    if (!isCurrent()) co_return;
    if (auto video = std::exchange(manager_.gameStream_.video, nullptr)) co_await video->dispose();
}

void ConnectionManagerNotifier::StartUpContext::adoptVideoAdapter(std::shared_ptr<GameStreamVideoAdapter> video) {
    if (isCurrent()) manager_.gameStream_.video = std::move(video);
}

bool ConnectionManagerNotifier::StartUpContext::ownsVideoAdapter(
    const std::shared_ptr<GameStreamVideoAdapter>& video) const {
    return isCurrent() && manager_.gameStream_.video == video;
}

void ConnectionManagerNotifier::StartUpContext::adoptAudioAdapter(std::shared_ptr<GameStreamAudioAdapter> audio) {
    if (isCurrent()) manager_.gameStream_.audio = std::move(audio);
}

void ConnectionManagerNotifier::StartUpContext::dropAudioAdapter(const std::shared_ptr<GameStreamAudioAdapter>& audio) {
    // A late failure from an adapter that has since been replaced must not remove its successor.
    if (!isCurrent() || manager_.gameStream_.audio != audio) return;
    manager_.gameStream_.audio.reset();
    manager_.restoreWebRtcAudio();
}

void ConnectionManagerNotifier::StartUpContext::startLivenessWatch(
    std::shared_ptr<GameStreamStopwatch> stopwatch, std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
    std::shared_ptr<GameStreamVideoAdapter> video) {
    if (!isCurrent() || adopted_ == nullptr) return;
    manager_.startGameStreamLivenessWatch(std::move(stopwatch), generation_, adopted_, std::move(tracker),
                                          std::move(video));
}

void ConnectionManagerNotifier::StartUpContext::stopLivenessWatch() {
    // Asks only that the manager exists, so the watch can also be stopped after the connect was
    // superseded. It does not look at whose watch is running; `livenessTrackerIs` answers that.
    if (!lifetime_.expired()) manager_.stopGameStreamLivenessWatch();
}

bool ConnectionManagerNotifier::StartUpContext::livenessTrackerIs(
    const std::shared_ptr<GameStreamVideoLivenessTracker>& tracker) const {
    // No watch may be running, in which case no tracker matches, not even a null one.
    return !lifetime_.expired() && manager_.liveness_ && manager_.liveness_->tracker == tracker;
}

void ConnectionManagerNotifier::StartUpContext::recordSubmissionStarted(std::uint32_t frameIndex, bool keyframe) {
    if (isCurrent()) manager_.recordGameStreamSubmissionStarted(frameIndex, keyframe);
}

void ConnectionManagerNotifier::StartUpContext::recordSubmissionSettled(const GameStreamVideoTelemetry& telemetry) {
    if (isCurrent()) manager_.recordGameStreamSubmissionSettled(telemetry);
}

void ConnectionManagerNotifier::StartUpContext::recordVideoLiveness(std::optional<std::uint32_t> frameIndex,
                                                                    bool nativeProgressWithoutTelemetry) {
    if (isCurrent()) manager_.recordGameStreamVideoLiveness(frameIndex, nativeProgressWithoutTelemetry);
}

void ConnectionManagerNotifier::StartUpContext::requestTrackedRecoveryIdr(
    std::shared_ptr<GameStreamStopwatch> stopwatch, std::function<bool()> valid, QString reason,
    std::shared_ptr<GameStreamVideoLivenessTracker> tracker) {
    if (!isCurrent() || adopted_ == nullptr) return;
    manager_.requestTrackedGameStreamRecoveryIdr(std::move(stopwatch), std::move(valid), std::move(reason), adopted_,
                                                 std::move(tracker));
}

void ConnectionManagerNotifier::StartUpContext::watchSessionState() {
    if (isCurrent() && adopted_ != nullptr) manager_.watchGameStreamState(generation_, adopted_);
}

void ConnectionManagerNotifier::StartUpContext::scheduleCommittedFallback(
    std::shared_ptr<GameStreamAudioAdapter> audio, QString reason, std::shared_ptr<GameStreamVideoAdapter> video) {
    // Being superseded does not stop the call here; the generation and the adopted session go
    // along with it to identify the stream that failed.
    if (lifetime_.expired() || adopted_ == nullptr) return;
    manager_.scheduleGameStreamFallback(std::move(audio), generation_, std::move(reason), adopted_, std::move(video));
}

void ConnectionManagerNotifier::StartUpContext::releaseAttempt(const std::shared_ptr<GameStreamVideoAdapter>& video,
                                                               const std::shared_ptr<GameStreamAudioAdapter>& audio) {
    // Runs in two halves. Letting go of the session and adapters needs only a living manager,
    // since each is matched by identity first; the audio and the visible state are touched only
    // while the connect is current.
    if (lifetime_.expired()) return;
    if (adopted_ != nullptr && manager_.gameStream_.session == adopted_) {
        // The listeners are cleared while the session is still known to be the connection's,
        // before the pointers to it are dropped.
        adopted_->setControlLivenessListener({});
        adopted_->setDisplayListeners({}, {});
        manager_.gameStream_.session = nullptr;
        manager_.gameStream_.rates = nullptr;
        manager_.releaseGameStreamStateWatch();
    }
    if (video && manager_.gameStream_.video == video) manager_.gameStream_.video.reset();
    if (audio && manager_.gameStream_.audio == audio) manager_.gameStream_.audio.reset();
    // Past this point a newer connect would own the state, and clearing its media would blank a
    // picture that is not this attempt's.
    if (!isCurrent()) return;
    manager_.restoreWebRtcAudio();
    manager_.setState({.isConnected = false,
                       .clearGameStreamMedia = true,
                       .clearVideoSurface = true,
                       .clearGameStreamDisplayModes = true});
}

WebRtcViewerSession* ConnectionManagerNotifier::StartUpContext::recoveryCompanion() const {
    // Null for an ordinary connect, even if the manager still holds a companion.
    return isCurrent() && target_.gameStreamRecoveryOnly ? manager_.recoveryCompanion_ : nullptr;
}

void ConnectionManagerNotifier::StartUpContext::adoptCompanion(WebRtcViewerSession& companion) {
    if (isCurrent()) manager_.gameStream_.companion = &companion;
}

void ConnectionManagerNotifier::StartUpContext::rememberMutedWebRtcAudio(WebRtcViewerSession& session) {
    if (isCurrent()) manager_.mutedWebRtcAudio_ = &session;
}

void ConnectionManagerNotifier::StartUpContext::commit(const GameStreamMediaInfo& media,
                                                       const GameStreamVideoDimensions& dimensions,
                                                       const VideoSurfaceHandle& surface) {
    if (!isCurrent()) return;
    // The selection changes only here, so an attempt that fails earlier leaves the former monitor
    // selected; when no launch monitor was recorded, it stays as it is too.
    if (launchedMonitor_) manager_.selectedMonitor_ = *launchedMonitor_;
    manager_.setState({.mode = ConnectionMode::GameStreamDirect,
                       .phase = ConnectionPhase::GameStreamConnected,
                       .isConnected = true,
                       .videoSurface = surface,
                       .gameStreamMedia = media,
                       .gameStreamVideoDimensions = dimensions,
                       .reconnecting = false});
}

QCoro::Task<std::expected<void, QString>> ConnectionManagerNotifier::StartUpContext::renewLaunchGrant(QString codec) {
    const Lifetime lifetime = lifetime_;
    if (!isCurrent()) co_return std::unexpected(QStringLiteral("Direct connection attempt was cancelled"));
    const auto grant = co_await manager_.renewGameStreamLaunchGrant(target_, generation_, std::move(codec));
    // Checked before the result is stored, and against the local copy, because the manager may
    // have been destroyed during the wait.
    if (lifetime.expired()) co_return std::unexpected(QStringLiteral("Direct connection attempt was cancelled"));
    if (!grant) co_return std::unexpected(grant.error());
    // The four grant fields are replaced together and only on success, so a failed renewal leaves
    // the earlier grant whole. The WebRTC fallback later receives this same updated target.
    target_.viewerClientId = grant->viewerClientId;
    target_.gameStreamSignalingSessionId = grant->sessionId;
    target_.gameStreamLaunchToken = grant->launchToken;
    target_.gameStreamLaunchExpiresAtMs = grant->expiresAtMs;
    co_return {};
}

QCoro::Task<bool> ConnectionManagerNotifier::StartUpContext::fallBack(QString reason) {
    if (lifetime_.expired()) co_return false;
    // The failed stream is no longer the connection's.
    if (adopted_ != nullptr && manager_.gameStream_.session == adopted_) manager_.gameStream_ = {};
    // The generation is handed on without being tested here. Resetting the manager's stream record
    // beforehand also mutes the session's listeners, because their ownership check no longer
    // matches.
    co_return co_await manager_.useWebRtcFallback(target_, generation_, std::move(reason));
}

}  // namespace lumaris::app
