#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "host/host_service.hpp"
#include "host/host_service_log.hpp"

// Host stop and the roll-back of a failed start. Neither fails: each step logs its failure and
// the next one runs; waits on viewers are bounded so that blocked native WebRTC calls cannot hold
// them up.
namespace lumaris::app {

QCoro::Task<> HostService::stopHosting() {
    if (stopFlight_) {
        co_await Flight::wait(stopFlight_);
        co_return;
    }
    const auto runningStart = startFlight_;
    leaveHosting();
    viewers_.clearAdmissionWaits();
    Operation operation = [this, runningStart] { return performStopHosting(runningStart); };
    const auto flight = singleFlight(&HostService::stopFlight_, std::move(operation));
    co_await Flight::wait(flight);
}

// Everything of the old lifecycle that may still run sees from here on that it is stale.
void HostService::leaveHosting() {
    ++lifecycleGeneration_;
    isHosting_ = false;
    hostingStopped_->set();
    stopGameStreamEndpointMonitoring();
    viewers_.cancelSessionWatchdog();
    signaling_.setHostRegistrationReplayPreparer({});
    signaling_.setHostRegistrationCommittedListener({});
}

QCoro::Task<bool> HostService::performStopHosting(std::shared_ptr<Flight> runningStart) {
    if (runningStart) {
        co_await Flight::wait(runningStart);
        // The start went on to its end: its monitors, hooks and hosting flag go again.
        leaveHosting();
    }
    qCInfo(hostServiceLog) << "Stopping host mode...";
    cancelSignalingSubscriptions();
    co_await releaseViewers(
        QStringLiteral("A retired signaling callback is still blocked in native WebRTC; continuing host shutdown "
                       "with its lifecycle fenced"),
        QStringLiteral("Native WebRTC cleanup remains blocked after logical host shutdown; a restart stays "
                       "quarantined until it actually completes"),
        [this]() -> QCoro::Task<> {
            if (endpointRefreshFlight_) co_await Flight::wait(endpointRefreshFlight_);
            const auto stopped = co_await gameStream_->stop();
            if (!stopped.success) {
                qCWarning(hostServiceLog).noquote()
                    << QStringLiteral("Failed to stop native GameStream host: ") + stopped.error.value_or(QString());
            } else {
                viewers_.nativeHostStopped();
            }
        });
    power_.clearHostReachable();
    signaling_.close();
    resetPublication();
    // A start that ended after the stop began may have set these again.
    isHosting_ = false;
    mode_.reset();
    updateState(HostState{});
    co_return true;
}

QCoro::Task<> HostService::rollbackFailedLocalHostStart(bool stopGameStream) {
    leaveHosting();
    mode_.reset();
    resetPublication();
    cancelSignalingSubscriptions();
    co_await releaseViewers(
        QStringLiteral("A retired signaling callback is still blocked during host startup rollback; continuing with "
                       "its lifecycle fenced"),
        QStringLiteral("Native WebRTC cleanup remains blocked after startup rollback; future capture remains "
                       "quarantined until it completes"),
        {});
    signaling_.close();
    if (stopGameStream) co_await stopGameStreamAfterFailedHostStart();
    power_.clearRemoteDisplay();
    power_.clearHostReachable();
}

void HostService::cancelSignalingSubscriptions() {
    QObject::disconnect(signalingStateSubscription_);
    QObject::disconnect(signalingMessageSubscription_);
}

QCoro::Task<> HostService::releaseViewers(QString quiescenceWarning, QString cleanupWarning,
                                          std::function<QCoro::Task<>()> beforeCleanups) {
    co_await viewers_.departWebRtcViewer();
    co_await waitBounded([this] { return signalingHandlers_.quiesce(); }, kQuiescenceLimit, quiescenceWarning);
    co_await viewers_.disconnectAllViewers();
    if (beforeCleanups) co_await beforeCleanups();
    co_await waitBounded([this] { return viewers_.detachedWebRtcCleanups(); }, kQuiescenceLimit, cleanupWarning);
}

QCoro::Task<> HostService::waitBounded(std::function<QCoro::Task<>()> wait, std::chrono::milliseconds limit,
                                       QString warning) {
    BoundedTaskHandlers handlers{
        .onError = [](std::exception_ptr error) { qCWarning(hostServiceLog).noquote() << describeFailure(error); },
        .onTimeout = [warning] { qCWarning(hostServiceLog).noquote() << warning; }};
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    BoundedTask task = std::move(wait);
    co_await runBoundedTask(clock_, std::move(task), limit, std::move(handlers));
}

QCoro::Task<> HostService::disconnectViewer() {
    qCInfo(hostServiceLog) << "Disconnecting all viewers...";
    signaling_.sendDisconnect();
    const QPointer<HostService> self(this);
    const std::int64_t generation = lifecycleGeneration_;
    co_await viewers_.disconnectAllViewers();
    if (!self || !isCurrent(generation) || !isHosting_) co_return;
    // With every viewer gone the host waits for the next one under the same code.
    HostState next = state_;
    next.status = HostStatus::Waiting;
    next.connectedViewer.reset();
    next.connectedViewerId.reset();
    next.errorMessage.reset();
    updateState(std::move(next));
}

void HostService::resetPublication() {
    gameStreamHostName_.reset();
    gameStreamEndpoint_.reset();
    gameStreamPublicationPending_ = false;
    nativeGameStreamStartupPending_ = false;
    freshGameStreamEndpointReady_ = false;
    signalingRotationInFlight_ = false;
    lateGameStreamStart_.reset();
    networkChangeTracker_.reset();
    pendingIpv4Observation_.reset();
    endpointRetryAttempts_ = 0;
    endpointRetryNotBefore_.reset();
}

}  // namespace lumaris::app
