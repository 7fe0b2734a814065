/*
 * Submission, decode and control callbacks feed one tracker with stopwatch times, and two timers
 * read it. The one-second poll acts on the tracker's verdict, while the 250 ms check only sets or
 * clears the reconnecting flag. Both rearm themselves and end once the generation, session or
 * tracker they were started with is no longer the current one. A fallback first detaches the
 * GameStream session and switches the state, then winds the old parts down, and connects over
 * WebRTC last. While signaling is away or a hold runs, a key frame is requested instead.
 */
#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "core/task_start.hpp"

// How the connection manager watches a committed GameStream picture: key-frame recovery when the
// decoder starves, an idle screen left alone, and the fallback to WebRTC with the same host when
// a bounded recovery failed.
namespace lumaris::app {
namespace {

constexpr std::chrono::seconds kLivenessPollInterval{1};
constexpr std::chrono::milliseconds kPictureCheckInterval{250};
// While the host's signaling is away, a picture and a control channel (whose heartbeat the host
// answers every second) silent this long say that the host or its path is gone too.
constexpr std::chrono::milliseconds kPictureStoppedQuiet{1200};
constexpr std::chrono::seconds kFallbackHold{12};

}  // namespace

// Callbacks can still arrive after the watch was stopped; without a watch the recording methods do
// nothing.
void ConnectionManagerNotifier::recordGameStreamSubmissionStarted(std::uint32_t frameIndex, bool keyframe) {
    if (liveness_) liveness_->tracker->recordSubmissionStarted(frameIndex, liveness_->stopwatch->elapsed(), keyframe);
}

void ConnectionManagerNotifier::recordGameStreamSubmissionSettled(const GameStreamVideoTelemetry& telemetry) {
    if (!liveness_) return;
    // A settled submission counts as decoded only if it produced bytes. What the tracker rejects
    // is logged and has no further effect.
    const auto recorded = liveness_->tracker->recordSubmissionSettled(
        std::uint32_t(telemetry.frameIndex), liveness_->stopwatch->elapsed(), telemetry.decodedBytes > 0,
        telemetry.nativeOutstandingUnits, telemetry.requiresKeyframe);
    if (!recorded) qCDebug(connectionManagerLog).noquote() << recorded.error();
}

void ConnectionManagerNotifier::recordGameStreamVideoLiveness(std::optional<std::uint32_t> frameIndex,
                                                              bool nativeProgressWithoutTelemetry) {
    if (liveness_) {
        liveness_->tracker->recordDecodedFrame(liveness_->stopwatch->elapsed(), frameIndex,
                                               nativeProgressWithoutTelemetry);
    }
}

void ConnectionManagerNotifier::recordGameStreamControlLiveness() {
    if (liveness_) liveness_->tracker->recordControlActivity(liveness_->stopwatch->elapsed());
}

// Follows one key-frame request and tells the tracker how far it got: not delivered, transmitted,
// then acknowledged or not. `valid` is asked again after each await, so a request that outlives
// its watch reports nothing more.
QCoro::Task<> ConnectionManagerNotifier::requestTrackedGameStreamRecoveryIdr(
    std::shared_ptr<GameStreamStopwatch> stopwatch, std::function<bool()> valid, QString reason,
    GameStreamSessionNotifier* session, std::shared_ptr<GameStreamVideoLivenessTracker> tracker) {
    const Lifetime lifetime = lifetime_;
    // The lifetime is tested first, since `valid` may read the manager's members and must not run
    // once the manager is gone.
    const auto stillValid = [&] { return !lifetime.expired() && valid(); };
    const std::optional<GameStreamIdrDispatch> dispatch = co_await session->requestIdr(std::move(reason));
    if (!stillValid()) co_return;
    // No dispatch at all and a dispatch that was not transmitted are the same to the tracker: a
    // delivery failure.
    if (!dispatch) {
        tracker->recordRecoveryIdrDeliveryFailed();
        co_return;
    }
    const bool transmitted = co_await AsyncResult<bool>::wait(dispatch->transmitted);
    if (!stillValid()) co_return;
    if (!transmitted) {
        tracker->recordRecoveryIdrDeliveryFailed();
        co_return;
    }
    // The time is read after the transmission was confirmed, so waiting to be sent is not counted
    // as part of the host's answer time.
    tracker->recordRecoveryIdrDispatched(stopwatch->elapsed());
    const bool acknowledged = co_await AsyncResult<bool>::wait(dispatch->acknowledged);
    if (!stillValid()) co_return;
    tracker->recordRecoveryIdrAcknowledgment(stopwatch->elapsed(), acknowledged);
}

void ConnectionManagerNotifier::startGameStreamLivenessWatch(std::shared_ptr<GameStreamStopwatch> stopwatch,
                                                             std::int64_t generation,
                                                             GameStreamSessionNotifier* session,
                                                             std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                                                             std::shared_ptr<GameStreamVideoAdapter> video) {
    if (liveness_ && liveness_->tracker != tracker) stopGameStreamLivenessWatch();
    // Must be in place before the two calls below: the picture check returns at once without a
    // watch, and both timers are stored in it. The picture is checked immediately, the first
    // liveness poll comes a second later.
    liveness_ = LivenessWatch{tracker, std::move(stopwatch), nullptr, nullptr};
    checkGameStreamPicture(generation, session, tracker);
    armGameStreamLivenessTimer(generation, session, std::move(tracker), std::move(video));
}

// When the host's signaling is lost, the page says within moments whether the picture went with
// it, long before the signaling grace has run its course; it says nothing of a still screen whose
// host still answers. With signaling in place, the key-frame recovery and the fallback to WebRTC
// deal with a stalled picture.
void ConnectionManagerNotifier::checkGameStreamPicture(std::int64_t generation, GameStreamSessionNotifier* session,
                                                       std::shared_ptr<GameStreamVideoLivenessTracker> tracker) {
    // Returning before the timer is rearmed ends the chain of checks that belongs to a replaced
    // watch.
    if (!liveness_ || liveness_->tracker != tracker || !isCurrent(generation) || gameStream_.session != session) {
        return;
    }
    const auto now = liveness_->stopwatch->elapsed();
    // With the route ready this is false whatever the tracker says, so the return of signaling
    // also clears a reconnecting flag set earlier.
    const bool stopped = !routeReady_ && tracker->pictureStoppedAt(now, kPictureStoppedQuiet);
    liveness_->pictureTimer = clock_.startTimer(kPictureCheckInterval, [this, generation, session, tracker] {
        checkGameStreamPicture(generation, session, tracker);
    });
    // The state is touched only when the flag has to change, not every 250 ms. The next check is
    // already armed, so returning here does not end the checks.
    if (stopped == state_.reconnecting || !isGameStreamMode()) return;
    if (stopped) {
        qCWarning(connectionManagerLog).noquote()
            << QStringLiteral("GameStream picture and control stopped %1ms ago; reconnecting")
                   .arg(tracker->silenceAt(now).count());
    } else {
        qCInfo(connectionManagerLog) << "GameStream picture resumed";
    }
    setState({.reconnecting = stopped});
}

void ConnectionManagerNotifier::armGameStreamLivenessTimer(std::int64_t generation, GameStreamSessionNotifier* session,
                                                           std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                                                           std::shared_ptr<GameStreamVideoAdapter> video) {
    // Needs liveness_ to be set. The closure shares ownership of the tracker and the video
    // adapter, so no new object can take their addresses and pass the poll's pointer comparisons
    // by chance.
    liveness_->timer = clock_.startTimer(kLivenessPollInterval, [this, generation, session, tracker, video] {
        pollGameStreamLiveness(generation, session, tracker, video);
    });
}

void ConnectionManagerNotifier::pollGameStreamLiveness(std::int64_t generation, GameStreamSessionNotifier* session,
                                                       std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                                                       std::shared_ptr<GameStreamVideoAdapter> video) {
    if (!liveness_) return;
    liveness_->timer.reset();
    // A replaced video adapter also ends the poll, even if the session is still the same one.
    if (!isCurrent(generation) || gameStream_.session != session || gameStream_.video != video ||
        liveness_->tracker != tracker) {
        return;
    }
    const std::shared_ptr<GameStreamStopwatch> stopwatch = liveness_->stopwatch;
    const auto now = stopwatch->elapsed();
    const auto silenceMs = QString::number(tracker->silenceAt(now).count());
    const auto trackedIdr = [&](const QString& reason) {
        // This closure is called after later awaits, when the poll has long returned, so it
        // captures by value and reads the members afresh. The outer one is used only within this
        // call and may hold references.
        requestTrackedGameStreamRecoveryIdr(
            stopwatch,
            [this, generation, session, tracker] {
                return isCurrent(generation) && gameStream_.session == session && liveness_ &&
                       liveness_->tracker == tracker;
            },
            reason, session, tracker);
    };
    switch (tracker->poll(now)) {
        case GameStreamVideoLivenessAction::none:
            break;
        case GameStreamVideoLivenessAction::requestIdr:
            qCWarning(connectionManagerLog).noquote()
                << QStringLiteral("GameStream decoded video stalled for %1ms; requesting recovery IDR").arg(silenceMs);
            trackedIdr(QStringLiteral("decoded video liveness timeout"));
            break;
        // Nothing is requested from the host: an idle capture has no new picture to send, so the
        // last frame stays and polling goes on.
        case GameStreamVideoLivenessAction::holdStaticFrame:
            qCInfo(connectionManagerLog) << "GameStream capture is idle while authenticated control remains healthy; "
                                            "retaining the last decoded frame";
            break;
        case GameStreamVideoLivenessAction::fallback:
            // WebRTC needs signaling to connect, so while the route is away the tracker's verdict
            // is put off and another key frame is tried.
            if (!routeReady_) {
                qCInfo(connectionManagerLog) << "GameStream video stalled during signaling recovery; requesting IDR "
                                                "and leaving teardown to the session grace";
                tracker->deferFallback();
                trackedIdr(QStringLiteral("signaling-recovery video stall"));
            } else if (gameStreamFallbackHeld()) {
                qCInfo(connectionManagerLog)
                    << "GameStream stall during a held window; requesting IDR instead of falling back";
                tracker->deferFallback();
                trackedIdr(QStringLiteral("held-stall recovery"));
            } else {
                qCWarning(connectionManagerLog).noquote()
                    << QStringLiteral("GameStream decoded video did not recover after %1ms").arg(silenceMs);
                scheduleGameStreamFallback(gameStream_.audio, generation,
                                           QStringLiteral("GameStream video stalled after bounded IDR recovery"),
                                           session, video);
                return;
            }
            break;
    }
    // The requests above run at once up to their first suspension, so the watch is looked at again
    // before a timer is stored in it.
    if (liveness_ && liveness_->tracker == tracker) armGameStreamLivenessTimer(generation, session, tracker, video);
}

void ConnectionManagerNotifier::stopGameStreamLivenessWatch() {
    // Drops both timers along with the watch. A key-frame request still under way keeps its own
    // tracker, but its validity test fails from here on.
    liveness_.reset();
}

void ConnectionManagerNotifier::releaseGameStreamStateWatch() {
    QObject::disconnect(stateWatch_);
    stopGameStreamLivenessWatch();
}

void ConnectionManagerNotifier::watchGameStreamState(std::int64_t generation, GameStreamSessionNotifier* session) {
    QObject::disconnect(stateWatch_);
    const auto follow = [this, generation, session](const GsSessionState& state) {
        if (!isCurrent(generation) || gameStream_.session != session) return;
        // Only a streaming session with a positive size counts, so a state without a picture does
        // not overwrite dimensions already known.
        if (state.status != GsSessionStatus::Streaming || state.width <= 0 || state.height <= 0) return;
        const GameStreamVideoDimensions dimensions{state.width, state.height};
        if (state_.gameStreamVideoDimensions != dimensions) setState({.gameStreamVideoDimensions = dimensions});
    };
    stateWatch_ = QObject::connect(session, &GameStreamSessionNotifier::stateChanged, this, follow);
    // The signal reports later changes only, and the session may be streaming already, so the
    // present state is applied by hand.
    follow(session->state());
}

void ConnectionManagerNotifier::holdGameStreamFallback() {
    // Each call starts the hold anew: calls at second 0 and second 5 hold the fallback until
    // second 17.
    fallbackHoldUntil_ = clock_.now().addSecs(kFallbackHold.count());
}

bool ConnectionManagerNotifier::gameStreamFallbackHeld() const {
    // The hold runs out by itself, without a timer; at the exact end time it no longer counts.
    return fallbackHoldUntil_ && *fallbackHoldUntil_ > clock_.now();
}

void ConnectionManagerNotifier::scheduleGameStreamFallback(std::shared_ptr<GameStreamAudioAdapter> audio,
                                                           std::int64_t generation, QString reason,
                                                           GameStreamSessionNotifier* session,
                                                           std::shared_ptr<GameStreamVideoAdapter> video) {
    // fallbackPending_ lets one run through at a time, so several failures of the same path do not
    // each start a fallback.
    if (!isCurrent(generation) || gameStream_.session != session || gameStream_.video != video || fallbackPending_) {
        return;
    }
    fallbackPending_ = true;
    // On the next turn of the loop, so that the callback that failed returns first.
    fallbackTurn_ = clock_.startTimer(std::chrono::milliseconds(0), [=, this] {
        fallbackTurn_.reset();
        runGameStreamFallback(audio, generation, reason, session, video);
    });
}

void ConnectionManagerNotifier::deferGameStreamFallbackWithIdr(GameStreamSessionNotifier* session,
                                                               std::int64_t generation, const QString& reason) {
    if (!liveness_) {
        // The lambda captures nothing and takes its values as parameters, which are kept in the
        // coroutine frame. Captures would be gone with the temporary lambda after the first
        // suspension. There is no tracker to report to, so the outcome is dropped.
        [](GameStreamSessionNotifier* target, QString why) -> QCoro::Task<> {
            co_await target->requestIdr(std::move(why));
        }(session, reason);
        return;
    }
    const auto tracker = liveness_->tracker;
    tracker->deferFallback();
    requestTrackedGameStreamRecoveryIdr(
        liveness_->stopwatch,
        [this, generation, session, tracker] {
            return isCurrent(generation) && gameStream_.session == session && liveness_ &&
                   liveness_->tracker == tracker;
        },
        reason, session, tracker);
}

QCoro::Task<> ConnectionManagerNotifier::runGameStreamFallback(std::shared_ptr<GameStreamAudioAdapter> audio,
                                                               std::int64_t generation, QString reason,
                                                               GameStreamSessionNotifier* session,
                                                               std::shared_ptr<GameStreamVideoAdapter> video) {
    const Lifetime lifetime = lifetime_;
    // Each early return has to clear the flag, or no later failure could schedule a fallback
    // again.
    const auto endPending = [&] {
        if (!lifetime.expired()) fallbackPending_ = false;
    };
    if (!isCurrent(generation) || gameStream_.session != session || gameStream_.video != video) {
        endPending();
        co_return;
    }
    // Asked again because signaling may have been lost between the scheduling and this turn.
    // Without a signaling pair there is nothing to wait for, and the fallback goes ahead.
    if (!routeReady_ && hostPeer_ && signalingSession_) {
        deferGameStreamFallbackWithIdr(session, generation, QStringLiteral("signaling-recovery video stall"));
        endPending();
        co_return;
    }
    // Queued before the member is cleared; the release is handed the session itself, so it still
    // reaches it afterwards.
    const auto release = queueGameStreamInputRelease(*session, {.retainOnFailure = false, .retryBudget = 0});
    gameStream_.session = nullptr;
    gameStream_.rates = nullptr;
    fallbackHoldUntil_.reset();
    releaseGameStreamStateWatch();
    gameStream_.video.reset();
    // Only the audio adapter this fallback was called with is detached; one that has replaced it
    // since stays.
    if (audio && gameStream_.audio == audio) gameStream_.audio.reset();
    restoreWebRtcAudio();
    // Switched before the awaits: from here on inputGameStream yields null and no new input goes
    // to the failing session while it winds down.
    setState({.mode = ConnectionMode::WebRtcP2P,
              .phase = ConnectionPhase::WebRtcFallbackConnecting,
              .isConnected = false,
              .reconnecting = false,
              .clearGameStreamMedia = true,
              .clearVideoSurface = true,
              .clearGameStreamDisplayModes = true});
    session->setDisplayListeners({}, {});
    qCWarning(connectionManagerLog).noquote()
        << QStringLiteral("Committed GameStream path failed; WebRTC fallback is active: ") + reason;

    // Waited for first, because letting go of held keys needs a session that has not been
    // disconnected yet.
    co_await AsyncResult<bool>::wait(release);
    try {
        co_await session->disconnect();
    } catch (...) {
        qCDebug(connectionManagerLog).noquote() << QStringLiteral("Failed to disconnect failed GameStream session: ") +
                                                       describeFailure(std::current_exception());
    }
    // The adapters are held by this coroutine's parameters, so they are disposed even if the
    // manager went away during the awaits; the lifetime check follows after that.
    if (audio) co_await audio->dispose();
    if (video) co_await video->dispose();
    if (lifetime.expired()) co_return;
    endPending();
    // A disconnect during the teardown moves the generation on, and then no WebRTC connection may
    // be started over it.
    if (!isCurrent(generation) || !target_) co_return;
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    WebRtcConnect how{.fallbackReason = std::move(reason), .requestHostFallback = true};
    co_await connectWebRtc(*target_, generation, std::move(how));
}

}  // namespace lumaris::app
