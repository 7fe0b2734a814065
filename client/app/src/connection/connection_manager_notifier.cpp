/*
 * Starts, orders and supersedes connects, and keeps the two counters that tell running work it is
 * out of date. connect() joins the flight in progress or replaces it; runConnect waits for the
 * replaced one, and connectInner records the target before it picks the GameStream or WebRTC path.
 * Advancing generation_ or recoveryEpoch_ also sets that counter's event, so waiting work wakes up
 * and finds itself stale. runConnect and connectInner hold a weak lifetime_ and test it after a
 * wait, before they touch members.
 */
#include "connection/connection_manager_notifier.hpp"

#include "connection/connection_log.hpp"
#include "connection/gamestream_start_up_context.hpp"
#include "core/task_start.hpp"

namespace lumaris::app {

// Keeps references, so the parts must outlive the manager. directConnect_ stays null until
// bindConnectionService is called.
ConnectionManagerNotifier::ConnectionManagerNotifier(ConnectionManagerParts parts, QObject* parent)
    : QObject(parent),
      signaling_(parts.signaling),
      settings_(parts.settings),
      clock_(parts.clock),
      viewerSessions_(parts.viewerSessions),
      gameStreamStartUp_(parts.gameStreamStartUp) {}

ConnectionManagerNotifier::~ConnectionManagerNotifier() {
    dispose();
}

void ConnectionManagerNotifier::setState(const ConnectionStateChange& change) {
    state_ = state_.copyWith(change);
    Q_EMIT stateChanged(state_);
}

void ConnectionManagerNotifier::setStateWhenCurrent(std::int64_t generation, const ConnectionStateChange& change) {
    if (isCurrent(generation)) setState(change);
}

QCoro::Task<bool> ConnectionManagerNotifier::connect(DeviceInfo target, ConnectionMode mode) {
    if (disposed_) co_return false;
    // A connect to the same device leaves the pending monitor reconnect alone, since it may be
    // that reconnect's own.
    if (pendingMonitorReconnect_ && pendingMonitorReconnect_->target.deviceId != target.deviceId) {
        invalidateNativeMonitorReconnect();
    }
    if (target.gameStreamRecoveryOnly) {
        // Recovery may not outlive its epoch: an attempt made under epoch 4 is refused once an
        // ordinary connect has moved the count to 5.
        if (target.gameStreamRecoveryEpoch != recoveryEpoch_) co_return false;
    } else {
        advanceRecoveryEpoch();
    }
    std::shared_ptr<ConnectFlight> previous;
    if (connectFlight_) {
        // A connect that a disconnect or a newer connect superseded answers for nobody now; the
        // new one runs once it has let go of what it held.
        const bool superseded = !isCurrent(connectFlight_->generation);
        // While the flight is current, only an ordinary connect over a recovery-only one gets past
        // this. A joined call gives up its own target and mode and answers with the flight's
        // result.
        if (!superseded && (target.gameStreamRecoveryOnly || !connectFlight_->recoveryOnly)) {
            co_return co_await AsyncResult<bool>::wait(connectFlight_->result);
        }
        previous = connectFlight_;
    }
    // Advanced only after joining was ruled out, as this makes the flight in progress stale.
    const std::int64_t generation = advanceGeneration();
    auto flight = std::make_shared<ConnectFlight>();
    flight->recoveryOnly = target.gameStreamRecoveryOnly;
    flight->generation = generation;
    flight->hostClientId = target.hostClientId;
    flight->mode = mode;
    // Set before runConnect starts, because a QCoro task executes from the call on and clears this
    // member when it finishes.
    connectFlight_ = flight;
    runConnect(std::move(previous), std::move(target), mode, generation, flight);
    co_return co_await AsyncResult<bool>::wait(flight->result);
}

QCoro::Task<> ConnectionManagerNotifier::runConnect(std::shared_ptr<ConnectFlight> previous, DeviceInfo target,
                                                    ConnectionMode mode, std::int64_t generation,
                                                    std::shared_ptr<ConnectFlight> flight) {
    const Lifetime lifetime = lifetime_;
    if (previous) co_await AsyncResult<bool>::wait(previous->result);
    bool connected = false;
    if (!lifetime.expired() && isCurrent(generation))
        connected = co_await connectInner(std::move(target), mode, generation);
    // A newer connect may have put its own flight here, which must stay. The settle below does not
    // depend on this test, since callers wait on the result either way.
    if (!lifetime.expired() && connectFlight_ == flight) connectFlight_.reset();
    flight->result->settle(connected);
}

QCoro::Task<bool> ConnectionManagerNotifier::connectInner(DeviceInfo target, ConnectionMode mode,
                                                          std::int64_t generation) {
    const Lifetime lifetime = lifetime_;
    // Copied, as the member may change during the wait. The fields below are written after the
    // teardown has ended, so that they describe the new connection.
    if (const auto disconnecting = disconnectFlight_) {
        co_await disconnecting->wait();
        if (lifetime.expired() || !isCurrent(generation)) co_return false;
    }
    const auto known = [](const std::optional<QString>& text) {
        return text && !text->isEmpty() ? text : std::nullopt;
    };
    // Presence decides, not content: a gameStreamHostId that is set but empty yields no peer
    // instead of falling back to hostClientId.
    hostPeer_ = known(target.gameStreamHostId ? target.gameStreamHostId : target.hostClientId);
    signalingSession_ =
        known(target.gameStreamSignalingSessionId ? target.gameStreamSignalingSessionId
                                                  : signaling_.acceptedSessionIdFor(target.hostClientId));
    routeReady_ = true;
    target_ = target;
    // Counts up even for the same device, so comparing serials reveals a repeated connect that
    // comparing targets would miss.
    ++targetSerial_;
    qCInfo(connectionManagerLog).noquote() << QStringLiteral("Connecting with mode: ") + toString(mode);
    switch (mode) {
        case ConnectionMode::GameStreamDirect:
            co_return co_await connectGameStream(std::move(target), generation);
        case ConnectionMode::WebRtcP2P:
            co_return co_await connectWebRtc(std::move(target), generation, WebRtcConnect{});
        case ConnectionMode::Unknown:
            break;
    }
    setStateWhenCurrent(generation, {.errorMessage = QStringLiteral("Unknown connection mode")});
    co_return false;
}

QCoro::Task<bool> ConnectionManagerNotifier::connectGameStream(DeviceInfo target, std::int64_t generation) {
    auto context = std::make_shared<StartUpContext>(*this, std::move(target), generation);
    try {
        co_return co_await gameStreamStartUp_.connect(context);
    } catch (...) {
        // Let through, the exception would skip the settle in runConnect and leave callers of
        // connect() waiting.
        qCCritical(connectionManagerLog).noquote()
            << QStringLiteral("GameStream connection error: ") + describeFailure(std::current_exception());
        co_return false;
    }
}

std::int64_t ConnectionManagerNotifier::advanceGeneration() {
    // The count moves before the event is set: going from 7 to 8, work woken by the event asks
    // isCurrent(7) and gets false. Waits of generation 8 use the new event.
    ++generation_;
    std::exchange(generationEnded_, std::make_shared<AsyncEvent>())->set();
    return generation_;
}

void ConnectionManagerNotifier::dispose() {
    if (disposed_) return;
    // From here isCurrent is false for any generation, the newest included. The teardown is
    // started but not waited for, as the destructor cannot suspend.
    disposed_ = true;
    advanceGeneration();
    advanceRecoveryEpoch();
    beginDisconnect();
}

void ConnectionManagerNotifier::notifyWebRtcSessionConnected(const QString& hostClientId) {
    if (disposed_ || !target_ || target_->hostClientId != hostClientId) return;
    if (state_.mode == ConnectionMode::WebRtcP2P && state_.isConnected) return;
    setState({.mode = ConnectionMode::WebRtcP2P, .phase = ConnectionPhase::WebRtcConnected, .isConnected = true});
}

bool ConnectionManagerNotifier::observeGameStreamSessionRouteReady(const QString& hostId, const QString& sessionId) {
    // An unset hostPeer_ or signalingSession_ compares unequal to any string, so no report matches
    // until both are known.
    if (disposed_ || gameStream_.session == nullptr || hostId != hostPeer_ || sessionId != signalingSession_) {
        return false;
    }
    endRecoveryWindow();
    routeReady_ = true;
    setState({.phase = ConnectionPhase::GameStreamConnected, .isConnected = true});
    qCInfo(connectionManagerLog).noquote()
        << QStringLiteral("GameStream logical session route is ready (host=%1 session=%2)").arg(hostId, sessionId);
    return true;
}

bool ConnectionManagerNotifier::managesSession(const QString& hostClientId) const {
    // A GameStream connect still waiting for the one it superseded owns the session already.
    if (connectFlight_ && isCurrent(connectFlight_->generation) && connectFlight_->hostClientId == hostClientId &&
        connectFlight_->mode == ConnectionMode::GameStreamDirect) {
        return true;
    }
    if (!target_ || target_->hostClientId != hostClientId) return false;
    // WebRtcFallbackConnecting still counts as managed; once the phase is WebRtcConnected the
    // answer is false.
    switch (state_.phase) {
        case ConnectionPhase::GameStreamConnecting:
        case ConnectionPhase::GameStreamConnected:
        case ConnectionPhase::GameStreamSignalingRecovering:
        case ConnectionPhase::WebRtcFallbackConnecting:
            return true;
        default:
            return false;
    }
}

void ConnectionManagerNotifier::advanceRecoveryEpoch() {
    ++recoveryEpoch_;
    std::exchange(recoveryEpochInvalidated_, std::make_shared<AsyncEvent>())->set();
}

void ConnectionManagerNotifier::invalidateGameStreamRecoveryAttempts() {
    advanceRecoveryEpoch();
    // Tears down only when a bounded reconnect is in flight; without one the connection stays up.
    if (reconnectFlight_) beginDisconnect();
}

bool ConnectionManagerNotifier::isGameStreamRecoveryEpochLive(std::int64_t epoch) const {
    return !disposed_ && epoch == recoveryEpoch_;
}

std::shared_ptr<AsyncEvent> ConnectionManagerNotifier::gameStreamRecoveryInvalidated(std::int64_t epoch) {
    if (isGameStreamRecoveryEpochLive(epoch)) return recoveryEpochInvalidated_;
    // A stale epoch gets an event of its own, already set; the member belongs to the live epoch
    // and would leave the caller waiting for the wrong end.
    auto invalidated = std::make_shared<AsyncEvent>();
    invalidated->set();
    return invalidated;
}

void ConnectionManagerNotifier::cancelGameStreamRecoveryEpoch(std::int64_t epoch) {
    if (!isGameStreamRecoveryEpochLive(epoch)) return;
    // Only a recovery attempt that ran out of time cancels its epoch: the bounded reconnect goes on.
    timedOutRecoveryEpoch_ = epoch;
    // Comes after the note above because the advance wakes waiting work: for epoch 4 it finds
    // timedOutRecoveryEpoch_ at 4 and recoveryEpoch_ at 5.
    invalidateGameStreamRecoveryAttempts();
}

}  // namespace lumaris::app
