/*
 * Switches the host monitor in one of two ways: gameStreamMonitorControl asks the running session,
 * while reconnectForNativeGameStreamMonitor ends the session and connects again. The second
 * records the wanted monitor in monitorIntents_, takes a token from monitorReconnectGate_ and
 * queues its run behind the one before it. reconnectNativeMonitor then tears down, connects, waits
 * for the launch and compares selectedMonitor_ with the recorded intent. A newer switch or the
 * manager's destruction can come during these waits, hence the repeated token and lifetime tests.
 */
#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_recovery_rules.hpp"
#include "connection/connection_service.hpp"

// Host monitor selection on the GameStream path, and the reconnect that a switch needs when the
// stream runs at the host's native resolution.
namespace lumaris::app {
namespace {

constexpr std::chrono::seconds kNativeMonitorReconnectTimeout{20};

}  // namespace

QCoro::Task<std::optional<GsMonitorControlResult>> ConnectionManagerNotifier::gameStreamMonitorControl(
    std::optional<int> monitorId, std::optional<GameStreamMonitorControlAuthority> authority) {
    GameStreamSessionNotifier* session = inputGameStream();
    if (session == nullptr) co_return std::nullopt;
    const Lifetime lifetime = lifetime_;
    const auto result = co_await session->monitorControl(monitorId, std::move(authority));
    if (lifetime.expired() || !result) co_return result;
    // The host names the monitor it now shows by its position, as the viewer's choices do.
    selectedMonitor_ = result->index;
    // Stored only when the host ended up on the monitor asked for. Asked for 2 and answered with
    // 0, selectedMonitor_ becomes 0 and the stored intent stays as it was. A call without
    // monitorId stores nothing.
    if (monitorId && *monitorId == result->index && target_) monitorIntents_.remember(target_->deviceId, *monitorId);
    co_return result;
}

std::optional<GameStreamMonitorControlAuthority> ConnectionManagerNotifier::reserveGameStreamMonitorControlAuthority(
    bool advance) {
    GameStreamSessionNotifier* session = inputGameStream();
    return session == nullptr ? std::nullopt : session->reserveMonitorControlAuthority(advance);
}

bool ConnectionManagerNotifier::gameStreamMonitorControlAuthorityIsCurrent(
    const GameStreamMonitorControlAuthority& authority) const {
    GameStreamSessionNotifier* session = inputGameStream();
    return session != nullptr && session->monitorControlAuthorityIsCurrent(authority);
}

void ConnectionManagerNotifier::rememberGameStreamMonitorIntent(int monitorId) {
    if (target_) {
        monitorIntents_.remember(target_->deviceId, monitorId);
    } else if (pendingMonitorReconnect_) {
        monitorIntents_.remember(pendingMonitorReconnect_->target.deviceId, monitorId);
    }
}

void ConnectionManagerNotifier::invalidateNativeMonitorReconnect() {
    monitorReconnectGate_.invalidate();
    // The fresh event is in place before the old one is set, so whoever wakes from the old event
    // already finds an unset one in the member.
    std::exchange(monitorReconnectInvalidated_, std::make_shared<AsyncEvent>())->set();
}

QCoro::Task<bool> ConnectionManagerNotifier::reconnectForNativeGameStreamMonitor(int monitorId) {
    if (monitorId < 0) co_return false;
    const std::optional<DeviceInfo> target =
        target_ ? target_ : (pendingMonitorReconnect_ ? std::optional(pendingMonitorReconnect_->target) : std::nullopt);
    if (!target) co_return false;
    // While a reconnect is pending this test is skipped: the stream is already being replaced, so
    // a new choice has to supersede that attempt even when it equals selectedMonitor_.
    if (!pendingMonitorReconnect_ &&
        !gameStreamMonitorSwitchRequiresReconnect(selectedMonitor_, isGameStreamMode(), monitorId,
                                                  settings_.settings().streamResolution)) {
        co_return false;
    }
    monitorIntents_.remember(target->deviceId, monitorId);
    // Wakes an older attempt from a wait bound to its event, so the run queued behind it need not
    // sit out that launch.
    std::exchange(monitorReconnectInvalidated_, std::make_shared<AsyncEvent>())->set();
    const std::int64_t token = monitorReconnectGate_.issue(target->deviceId);
    auto result = std::make_shared<AsyncResult<bool>>();
    // Taken before the pending entry is overwritten. With switches A, B and C in quick succession,
    // B waits for A's result and C for B's, so their teardowns and connects do not overlap.
    std::shared_ptr<AsyncResult<bool>> previous =
        pendingMonitorReconnect_ ? pendingMonitorReconnect_->result : std::shared_ptr<AsyncResult<bool>>();
    pendingMonitorReconnect_ = MonitorReconnect{result, *target};
    runNativeMonitorReconnect(std::move(previous), *target, token, monitorReconnectInvalidated_, result);
    co_return co_await AsyncResult<bool>::wait(result);
}

QCoro::Task<> ConnectionManagerNotifier::runNativeMonitorReconnect(std::shared_ptr<AsyncResult<bool>> previous,
                                                                   DeviceInfo target, std::int64_t token,
                                                                   std::shared_ptr<AsyncEvent> invalidated,
                                                                   std::shared_ptr<AsyncResult<bool>> result) {
    const Lifetime lifetime = lifetime_;
    if (previous) co_await AsyncResult<bool>::wait(previous);
    bool reconnected = false;
    if (!lifetime.expired() && monitorReconnectGate_.isCurrent(target.deviceId, token)) {
        reconnected = co_await reconnectNativeMonitor(target, token, std::move(invalidated));
    }
    // Comparing the result pointers tells whether the entry is still this run's own; a newer
    // switch has put its own there, and that must stay. Clearing comes before the settle so that a
    // resumed caller no longer sees this reconnect as in progress.
    if (!lifetime.expired() && pendingMonitorReconnect_ && pendingMonitorReconnect_->result == result) {
        pendingMonitorReconnect_.reset();
    }
    // Reached even when the manager is gone, because callers wait on this result; it uses nothing
    // of the manager.
    result->settle(reconnected);
}

QCoro::Task<bool> ConnectionManagerNotifier::reconnectNativeMonitor(DeviceInfo target, std::int64_t token,
                                                                    std::shared_ptr<AsyncEvent> invalidated) {
    const Lifetime lifetime = lifetime_;
    // From the end of the old session until the new one is accepted, the signaling connection
    // stays as it is.
    const auto setup = signaling_.holdViewerSetup();
    // A copy of all it reads: the direct connect keeps the test after this frame is gone.
    const auto holdsToken = [this, lifetime, deviceId = target.deviceId, token] {
        // The lifetime test comes first: once it has expired, the captured manager must not be
        // touched.
        return !lifetime.expired() && monitorReconnectGate_.isCurrent(deviceId, token);
    };
    co_await beginDisconnect()->wait();
    if (!holdsToken()) co_return false;
    std::expected<QString, ConnectionError> outcome =
        std::unexpected(ConnectionError::state(QStringLiteral("Fresh host authorization is unavailable")));
    if (directConnect_ != nullptr) {
        DirectConnectOptions options{.attemptInvalidated = invalidated,
                                     .attemptIsCurrent = holdsToken,
                                     .reuseExistingWebRtcSession = false,
                                     .timeout = kNativeMonitorReconnectTimeout};
        // Authorised as the session's own connect was: with its PIN, or with none where it needed none.
        outcome = co_await directConnect_->directConnectToDevice(
            target.deviceId, target.reconnectPin, settings_.settings().preferredCodec, std::move(options));
        if (lifetime.expired()) co_return false;
    }
    // The direct connect hands the new stream over without waiting for its first picture; a newer
    // switch or a disconnect ends the wait.
    if (const auto launch = connectFlight_; outcome && launch && !launch->result->isSettled()) {
        // One event serves both sources, and whichever fires first resumes the wait. The callbacks
        // hold just the shared event, so the later one can still fire after this coroutine has
        // ended.
        const auto wake = std::make_shared<AsyncEvent>();
        launch->result->settled().whenSet([wake] { wake->set(); });
        invalidated->whenSet([wake] { wake->set(); });
        co_await wake->wait();
        if (lifetime.expired()) co_return false;
    }
    if (outcome) {
        // An accepted connect is not enough. If the intent is 2 and the new stream came up on 0,
        // the answer is false.
        co_return holdsToken() && selectedMonitor_ == monitorIntents_.forDevice(target.deviceId) &&
            isGameStreamConnected();
    }
    const QString& error = outcome.error().message;
    qCWarning(connectionManagerLog).noquote() << QStringLiteral("Native monitor reconnect failed: ") + error;
    // A superseded attempt, or one overtaken by an established connection, must not put Failed
    // over the newer state.
    if (holdsToken() && !disposed_ && !state_.isConnected) {
        setState({.phase = ConnectionPhase::Failed,
                  .isConnected = false,
                  .errorMessage = nativeMonitorReconnectFailureMessage(error),
                  .clearVideoSurface = true});
    }
    co_return false;
}

}  // namespace lumaris::app
