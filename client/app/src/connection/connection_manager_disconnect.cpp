/*
 * Tears down the current connection as one shared flight: callers that arrive during a teardown
 * wait on its event instead of starting a second one. disconnectSession first detaches the shared
 * fields and only then awaits the slow steps on local copies, so code that runs in between already
 * finds no session. The lifetime checks after the awaits keep a manager that has since gone from
 * being touched.
 */
#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "core/task_start.hpp"

// How the connection manager ends a connection: the exact signaling pair, the GameStream
// session and its companion, then the state.
namespace lumaris::app {

QCoro::Task<> ConnectionManagerNotifier::disconnect() {
    invalidateNativeMonitorReconnect();
    advanceRecoveryEpoch();
    const auto flight = beginDisconnect();
    co_await flight->wait();
}

void ConnectionManagerNotifier::endSessionAsTheApplicationEnds() {
    if (hostPeer_ && signalingSession_) signaling_.endSession(*hostPeer_, *signalingSession_);
}

// The generation moves on even when a running flight is joined, so an attempt begun during that
// teardown is outdated too.
std::shared_ptr<AsyncEvent> ConnectionManagerNotifier::beginDisconnect() {
    advanceGeneration();
    if (disconnectFlight_) return disconnectFlight_;
    auto flight = std::make_shared<AsyncEvent>();
    // Stored before the run starts: the coroutine runs at once up to its first suspension, and if
    // it finished there, a later store would leave a completed flight behind.
    disconnectFlight_ = flight;
    runDisconnect(flight);
    return flight;
}

QCoro::Task<> ConnectionManagerNotifier::runDisconnect(std::shared_ptr<AsyncEvent> flight) {
    const Lifetime lifetime = lifetime_;
    co_await disconnectSession();
    // Cleared before the event is set, so a resumed waiter that disconnects again starts a new
    // flight instead of joining the finished one.
    if (!lifetime.expired() && disconnectFlight_ == flight) disconnectFlight_.reset();
    flight->set();
}

// Unlike disconnect(), this does not advance the recovery epoch; a recovery whose epoch is over
// leaves the connection alone.
QCoro::Task<> ConnectionManagerNotifier::disconnectForRecovery(std::int64_t epoch) {
    if (!isGameStreamRecoveryEpochLive(epoch)) co_return;
    const auto flight = beginDisconnect();
    co_await flight->wait();
}

QCoro::Task<> ConnectionManagerNotifier::disconnectSession() {
    const Lifetime lifetime = lifetime_;
    if (hostPeer_ && signalingSession_) signaling_.endSession(*hostPeer_, *signalingSession_);
    endRecoveryWindow();
    hostPeer_.reset();
    signalingSession_.reset();
    routeReady_ = false;

    std::shared_ptr<AsyncResult<bool>> release;
    if (gameStream_.session != nullptr) {
        // Queued now but awaited further down, before the session disconnects. The session is
        // ending, so a failed release is neither kept nor retried.
        release = queueGameStreamInputRelease(*gameStream_.session, {.retainOnFailure = false, .retryBudget = 0});
    } else {
        inputLedger_.clear();
    }
    qualityGate_.invalidate();
    releaseGameStreamStateWatch();
    const GameStreamItems items = std::exchange(gameStream_, {});
    frameRateInUse_ = 60;
    selectedMonitor_ = 0;
    if (items.session != nullptr) {
        items.session->setControlLivenessListener({});
        items.session->setDisplayListeners({}, {});
        co_await AsyncResult<bool>::wait(release);
        try {
            // A throw is only logged, so the companion, audio and video still get their turn.
            co_await items.session->disconnect();
        } catch (...) {
            qCDebug(connectionManagerLog).noquote()
                << QStringLiteral("GameStream disconnect failed: ") + describeFailure(std::current_exception());
        }
        if (lifetime.expired()) co_return;
        if (items.companion != nullptr) {
            if (const auto stopped = co_await items.companion->stopCompanionTransport(); !stopped) {
                qCDebug(connectionManagerLog).noquote()
                    << QStringLiteral("Clipboard companion teardown failed: ") + stopped.error();
            }
            if (lifetime.expired()) co_return;
        }
    }
    if (items.audio) co_await items.audio->dispose();
    if (lifetime.expired()) co_return;
    restoreWebRtcAudio();
    if (items.video) co_await items.video->dispose();
    // Tested for disposed_ only here: the media is let go either way, and just the state update is
    // withheld.
    if (lifetime.expired() || disposed_) co_return;
    setState({.mode = ConnectionMode::Unknown,
              .phase = ConnectionPhase::Idle,
              .isConnected = false,
              .reconnecting = gameStreamRecoveryReconnecting(),
              .clearGameStreamMedia = true,
              .clearVideoSurface = true,
              .clearGameStreamDisplayModes = true});
}

}  // namespace lumaris::app
