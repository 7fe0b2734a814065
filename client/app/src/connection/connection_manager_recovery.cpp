/*
 * Holds a connected GameStream session through a signaling loss and, when the grace time runs out
 * or the loss is terminal, retires it and can connect again. Control runs from
 * beginGameStreamSignalingRecovery through a timer to expireGameStreamSignalingRecovery, which
 * snapshots the session into a ReconnectPlan and starts runSignalingReconnect around
 * reconnectGameStream. The steps share recoveryWindow_, recoveryEpoch_ and reconnectFlight_, which
 * tell a waiting, a superseded and a running recovery apart. State can change during any wait, so
 * the coroutines check lifetime, epoch and target again before they go on.
 */
#include "connection/clock_pause.hpp"
#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_service.hpp"

// How the connection manager keeps a live GameStream session through a short loss of its
// signaling peer, and reconnects it afterwards within bounds.
namespace lumaris::app {

bool ConnectionManagerNotifier::beginGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId,
                                                                 SignalingRecoveryFlags flags) {
    // A notice that does not match the current host and session, such as a late one for an earlier
    // session, returns false and leaves the state untouched.
    if (disposed_ || sessionId.isEmpty() || hostId != hostPeer_ || sessionId != signalingSession_ ||
        state_.mode != ConnectionMode::GameStreamDirect || !state_.isConnected || gameStream_.session == nullptr) {
        return false;
    }
    // A terminal loss gets no grace time. True means the notice concerned this session; the call
    // may still start nothing when a reconnect is already in flight.
    if (flags.terminal) {
        expireGameStreamSignalingRecovery(hostId, sessionId, flags.reconnectAfterTerminal);
        return true;
    }
    // A repeated notice for the same pair keeps the running timer, so the grace time counts from
    // the first notice and cannot be stretched by later ones.
    if (recoveryWindow_ && recoveryWindow_->hostId == hostId && recoveryWindow_->sessionId == sessionId) return true;
    endRecoveryWindow();
    // While this is false, authorizeFreshWebRtcFallback refuses to use the route.
    routeReady_ = false;
    setState({.phase = ConnectionPhase::GameStreamSignalingRecovering, .isConnected = true});
    const std::chrono::seconds grace = flags.serverManagedGrace ? kServerManagedRecoveryGrace : kSignalingRecoveryGrace;
    qCWarning(connectionManagerLog).noquote()
        << QStringLiteral(
               "GameStream signaling peer %1 disconnected; retaining live UDP media/control for %2 seconds "
               "(session=%3)")
               .arg(hostId)
               .arg(grace.count())
               .arg(sessionId);
    // The callback holds its own copies of the ids, so that on firing they can be compared with
    // whatever session is current then.
    recoveryWindow_ = RecoveryWindow{hostId, sessionId, clock_.startTimer(grace, [this, hostId, sessionId] {
                                         expireGameStreamSignalingRecovery(hostId, sessionId, true);
                                     })};
    return true;
}

void ConnectionManagerNotifier::endRecoveryWindow() {
    recoveryWindow_.reset();
}

bool ConnectionManagerNotifier::isGameStreamConnected() const {
    return state_.mode == ConnectionMode::GameStreamDirect && state_.phase == ConnectionPhase::GameStreamConnected &&
           state_.isConnected;
}

void ConnectionManagerNotifier::expireGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId,
                                                                  bool reconnect) {
    if (disposed_ || gameStream_.session == nullptr || hostId != hostPeer_ || sessionId != signalingSession_) return;
    // A window for another pair blocks this expiry, but having no window does not: a terminal loss
    // can arrive before any window was opened.
    if (recoveryWindow_ && (recoveryWindow_->hostId != hostId || recoveryWindow_->sessionId != sessionId)) return;
    if (reconnectFlight_) return;
    const auto& codec = gameStream_.session->state().videoCodec;
    const GameStreamRateFigures figures = gameStream_.rates->rateFigures();
    // The epoch moves before the plan is built, so the plan carries the new number. Codec, rates,
    // companion and monitor are also captured here, because the reconnect must restore the values
    // the session had before its teardown.
    advanceRecoveryEpoch();
    const ReconnectPlan plan{
        .generation = generation_,
        .epoch = recoveryEpoch_,
        .session = gameStream_.session,
        .signalingSession = sessionId,
        .codec = codec ? wireName(*codec) : settings_.settings().preferredCodec,
        .quality = gameStreamRecoveryQuality(figures.currentBitrateKbps, figures.currentFps, figures.targetBitrateKbps,
                                             figures.targetFps),
        .targetSerial = targetSerial_,
        .companion = gameStream_.companion,
        .monitor = selectedMonitor_,
        .reconnect = reconnect,
    };
    auto flight = std::make_shared<AsyncEvent>();
    // The flight and its epoch are stored before the coroutine starts, because a QCoro task runs
    // at once up to its first suspension. If it finished there and the flight were stored
    // afterwards, nothing would clear it and line after line of later expiries would return early.
    reconnectFlight_ = flight;
    reconnectEpoch_ = plan.epoch;
    runSignalingReconnect(plan, flight);
}

bool ConnectionManagerNotifier::gameStreamRecoveryReconnecting() const {
    // A timed-out attempt still counts as reconnecting, since the retry loop moves on to the next
    // epoch.
    return reconnectFlight_ &&
           (isGameStreamRecoveryEpochLive(reconnectEpoch_) || recoveryAttemptTimedOut(reconnectEpoch_));
}

// Only the attempt's own time-out ended the epoch; no newer connect or disconnect did.
bool ConnectionManagerNotifier::recoveryAttemptTimedOut(std::int64_t epoch) const {
    // If epoch 7 timed out, recoveryEpoch_ is 8 and this holds. One more advance, to 9, makes it
    // false, and the recovery is over.
    return !disposed_ && timedOutRecoveryEpoch_ == epoch && recoveryEpoch_ == epoch + 1;
}

QCoro::Task<> ConnectionManagerNotifier::runSignalingReconnect(ReconnectPlan plan, std::shared_ptr<AsyncEvent> flight) {
    const Lifetime lifetime = lifetime_;
    co_await reconnectGameStream(std::move(plan));
    // The lifetime is tested before any member is read, as the manager may have gone during the
    // wait. Comparing the flights keeps this run from clearing a later one.
    if (!lifetime.expired() && reconnectFlight_ == flight) {
        reconnectFlight_.reset();
        // Ended without a stream: whatever replaced it, or the failure, shows now.
        if (state_.reconnecting && !disposed_) setState({.reconnecting = false});
    }
    // Uses only the coroutine's own pointer, so waiters are released even when the manager no
    // longer exists.
    flight->set();
}

// Without a companion the viewer session of the current target's host is marked instead; with
// neither, nothing is reported.
void ConnectionManagerNotifier::reportGameStreamRecoveryFailed(WebRtcViewerSession* companion) {
    // The session shown for this host says so, and offers to reconnect.
    if (companion == nullptr && target_ && !target_->hostClientId.isEmpty()) {
        companion = &viewerSessions_.sessionFor(target_->hostClientId);
    }
    if (companion != nullptr) companion->markGameStreamSignalingRecoveryFailed();
}

QCoro::Task<> ConnectionManagerNotifier::reconnectGameStream(ReconnectPlan plan) {
    const Lifetime lifetime = lifetime_;
    // The recovery goes on while its epoch lives. An attempt's own time-out ends the epoch too; the
    // next attempt then takes the fresh one. A newer connect or disconnect ends the recovery.
    const auto live = [&] {
        if (lifetime.expired()) return false;
        // This check also changes state: after a time-out of epoch 7 both the plan and
        // reconnectEpoch_ become 8, which keeps gameStreamRecoveryReconnecting in step with the
        // loop.
        if (recoveryAttemptTimedOut(plan.epoch)) plan.epoch = reconnectEpoch_ = recoveryEpoch_;
        return isGameStreamRecoveryEpochLive(plan.epoch);
    };
    // The teardown below must hit only the session the plan was made for, so generation, session
    // object and signaling id all have to match still.
    if (!isCurrent(plan.generation) || !live() || gameStream_.session != plan.session ||
        signalingSession_ != plan.signalingSession) {
        co_return;
    }
    endRecoveryWindow();
    qCWarning(connectionManagerLog).noquote()
        << QStringLiteral("GameStream signaling recovery expired; retiring session ") + plan.signalingSession;
    setState({.reconnecting = true});
    co_await disconnectForRecovery(plan.epoch);
    if (lifetime.expired()) co_return;

    const auto recoveryFailed = [this, &plan] { reportGameStreamRecoveryFailed(plan.companion); };
    // The old session is already retired here, also when the plan asks for no reconnect; that case
    // ends with the failure report.
    if (!plan.reconnect || !live() || !target_ || directConnect_ == nullptr) {
        recoveryFailed();
        co_return;
    }
    const auto superseded = [&] { return !live() || targetSerial_ != plan.targetSerial || isGameStreamConnected(); };
    if (superseded()) co_return;
    // Copied because target_ may change while an attempt is awaited.
    const DeviceInfo target = *target_;

    QString lastError;
    for (int attempt = 0; attempt < kSignalingReconnectAttempts; ++attempt) {
        if (attempt > 0) {
            // The pause grows with the attempt: none before the first, 1 second before the second,
            // 2 before the third.
            co_await pauseOn(clock_, std::chrono::seconds(attempt));
            if (lifetime.expired()) co_return;
        }
        if (superseded()) co_return;
        recoveryCompanion_ = plan.companion;
        // Built anew in each round, because the epoch in the plan may have moved after a time-out.
        DirectConnectOptions options{.gameStreamInitialBitrateKbps = plan.quality.initialBitrateKbps,
                                     .gameStreamInitialFps = plan.quality.initialFps,
                                     .gameStreamRecoveryEpoch = plan.epoch,
                                     .gameStreamRecoveryOnly = true,
                                     .gameStreamTargetBitrateKbps = plan.quality.targetBitrateKbps,
                                     .gameStreamTargetFps = plan.quality.targetFps,
                                     .timeout = kSignalingReconnectTimeout};
        // Authorised as the session's own connect was: with its PIN, or with none where it needed none.
        const auto result = co_await directConnect_->directConnectToDevice(target.deviceId, target.reconnectPin,
                                                                           plan.codec, std::move(options));
        if (!live()) co_return;
        // Success is read from the state, not from the result: a call can return a host without
        // the stream being connected, and that counts as a failed attempt.
        if (isGameStreamConnected()) {
            if (plan.monitor > 0 && selectedMonitor_ != plan.monitor) {
                co_await gameStreamMonitorControl(int(plan.monitor));
                if (lifetime.expired()) co_return;
            }
            qCInfo(connectionManagerLog) << "Fresh authenticated GameStream recovery committed; codec, confirmed "
                                            "quality floor, target ceiling and monitor selection restored";
            co_return;
        }
        lastError = result ? QStringLiteral("GameStream reconnect did not commit media") : result.error().message;
        // Leftovers of a failed attempt are cleared before the next one, and after the last one
        // too.
        if (!state_.isConnected) {
            co_await disconnectForRecovery(plan.epoch);
            if (lifetime.expired()) co_return;
        }
    }
    qCWarning(connectionManagerLog).noquote() << QStringLiteral("Bounded GameStream recovery failed: ") + lastError;
    recoveryFailed();
}

}  // namespace lumaris::app
