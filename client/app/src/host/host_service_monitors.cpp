/*
 * Timer ticks start coroutines that compare what the native host reports with what hosting still
 * assumes. The endpoint poll first works off an owed publication; otherwise it takes a
 * registration snapshot and, on a failure or a difference, withdraws the cached endpoint and marks
 * a publication as owed. The liveness poll retires a session once two usable snapshots in a row
 * lack its viewer. Both polls note the lifecycle generation before they wait and check it
 * afterwards, because a stop or a new start can happen in between.
 */
#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "host/host_service.hpp"
#include "host/host_service_log.hpp"

// The two monitors of a running host, every 5 s: the endpoint poll (native host health, public
// reachability and the host's IPv4 network) and the session liveness poll (GameStream sessions
// that the native host no longer holds).
namespace lumaris::app {

void HostService::startGameStreamEndpointMonitoring() {
    armPeriodic(endpointMonitorTimer_, &HostService::pollGameStreamEndpoint);
    armPeriodic(sessionLivenessTimer_, &HostService::pollGameStreamSessionLiveness);
}

// A poll that is already waiting is not cancelled here; its generation check ends it. The marks
// for a running poll and a running snapshot stay set, since their coroutines clear them.
void HostService::stopGameStreamEndpointMonitoring() {
    endpointMonitorTimer_.reset();
    sessionLivenessTimer_.reset();
    missingSessionCounts_.clear();
    networkChangeTracker_.reset();
    pendingIpv4Observation_.reset();
}

// The poll is not awaited: a tick that finds the previous poll running is skipped by the poll.
void HostService::armPeriodic(std::unique_ptr<ClockTimer>& slot, QCoro::Task<> (HostService::*poll)()) {
    // The callback keeps the reference to the slot, so the slot must be a member and not a local.
    slot = clock_.startTimer(kMonitorPeriod, [this, &slot, poll] {
        armPeriodic(slot, poll);
        (this->*poll)();
    });
}

QCoro::Task<> HostService::pollGameStreamEndpoint() {
    if (!hostingLocally()) co_return;
    const std::int64_t generation = lifecycleGeneration_;
    // The mark holds a generation, not a flag: a poll of lifecycle 4 that still waits does not
    // block the polls of lifecycle 5, and when it ends it leaves the mark of 5 alone.
    if (endpointPollGeneration_ == generation) co_return;
    endpointPollGeneration_ = generation;
    try {
        co_await performEndpointPoll(generation);
    } catch (...) {
        qCDebug(hostServiceLog).noquote()
            << QStringLiteral("GameStream endpoint monitor skipped: ") + describeFailure(std::current_exception());
    }
    if (endpointPollGeneration_ == generation) endpointPollGeneration_.reset();
}

QCoro::Task<> HostService::performEndpointPoll(std::int64_t generation) {
    // An owed publication takes the whole tick. The republish checks the retry delay itself, so a
    // tick may change nothing.
    if (gameStreamPublicationPending_) {
        if (!viewers_.hasAnyViewer()) co_await Flight::wait(refreshAndRepublishGameStreamEndpoint());
        co_return;
    }
    if (!gameStreamEndpoint_ || !gameStreamEndpoint_->localIp) co_return;

    const CaptureResponse snapshot = co_await gameStream_->registrationSnapshot();
    if (!isHosting_ || generation != lifecycleGeneration_) co_return;
    if (!snapshot.success) {
        qCWarning(hostServiceLog) << "Native GameStream endpoint is no longer healthy; withdrawing the advertised "
                                     "tuple before attempting recovery";
        // With no endpoint kept and none fresh, the next republish has to go through a refresh,
        // which starts the native host again.
        gameStreamEndpoint_.reset();
        freshGameStreamEndpointReady_ = false;
        gameStreamPublicationPending_ = true;
        replaceCachedGameStreamEndpoint(std::nullopt);
        for (const ViewerSignalingKey& session : viewers_.gameStreamSessions()) {
            missingSessionCounts_.erase(session);
            viewers_.retireExactAcceptedSession(session, QStringLiteral("native_gamestream_endpoint_unavailable"));
        }
        // The owed publication resumes when the registration is committed after the reconnect, or
        // at a later poll if a viewer is then present.
        if (!signalingRotationInFlight_) rotateSignaling();
        co_return;
    }
    if (!gameStreamRegistrationPublicationIsSame(snapshot, *gameStreamEndpoint_)) {
        qCWarning(hostServiceLog) << "Native GameStream public reachability changed; withdrawing the old tuple and "
                                     "rotating signaling when the host is idle";
        // The native host is healthy, so its snapshot already is the new endpoint. Marked fresh,
        // it is published without a restart of the native host.
        gameStreamEndpoint_ = snapshot;
        freshGameStreamEndpointReady_ = true;
        gameStreamPublicationPending_ = true;
        replaceCachedGameStreamEndpoint(std::nullopt);
        if (!viewers_.hasAnyViewer()) co_await Flight::wait(refreshAndRepublishGameStreamEndpoint());
        co_return;
    }
    checkHostNetwork(*gameStreamEndpoint_);
}

void HostService::checkHostNetwork(const CaptureResponse& endpoint) {
    bool changed = false;
    const auto feed = [&](const std::optional<Ipv4AddressSet>& sample) {
        if (!sample) {
            // A failed lookup is reported as such; passed on as an empty set, it would look like
            // the loss of every address.
            networkChangeTracker_.inconclusive();
        } else if (networkChangeTracker_.observe(endpoint, *sample)) {
            changed = true;
        }
    };
    if (pendingIpv4Observation_) {
        // Emptied on first use: the sample from before the native start is fed once, ahead of the
        // current one, so that a change during the start is noticed.
        const auto earlier = std::exchange(pendingIpv4Observation_, std::nullopt);
        feed(earlier->addresses);
    }
    feed(observeHostIpv4Addresses().addresses);
    if (!changed) return;

    qCWarning(hostServiceLog) << "Host IPv4 network changed across two stable samples; invalidating the cached "
                                 "endpoint and rotating signaling when the host is idle";
    // The endpoint itself is kept but no longer fresh, so the republish refreshes it first. With a
    // viewer present, the owed publication waits for a later poll.
    replaceCachedGameStreamEndpoint(std::nullopt);
    gameStreamPublicationPending_ = true;
    freshGameStreamEndpointReady_ = false;
    if (!viewers_.hasAnyViewer()) rotateSignaling();
}

HostService::Ipv4Observation HostService::observeHostIpv4Addresses() const {
    auto addresses = ipv4Addresses_();
    if (!addresses) {
        qCDebug(hostServiceLog).noquote()
            << QStringLiteral("Host IPv4 observation was inconclusive: ") + addresses.error();
        return {};
    }
    return {std::move(*addresses)};
}

QCoro::Task<> HostService::pollGameStreamSessionLiveness() {
    // Taken before the wait, so a session accepted meanwhile is not judged by a snapshot that may
    // predate it.
    const QList<ViewerSignalingKey> expected =
        hostingLocally() ? viewers_.gameStreamSessions() : QList<ViewerSignalingKey>();
    if (expected.isEmpty()) {
        missingSessionCounts_.clear();
        co_return;
    }
    // Never a second snapshot queued behind a blocked one.
    if (sessionSnapshotInFlight_) co_return;

    const std::int64_t generation = lifecycleGeneration_;
    const auto snapshot = std::make_shared<AsyncResult<CaptureResponse>>();
    // Set before the tracker starts, because a snapshot that answers at once clears it inside that
    // call.
    sessionSnapshotInFlight_ = snapshot;
    trackSessionSnapshot(QPointer<HostService>(this), snapshot, gameStream_);

    BoundedTask wait = [snapshot]() -> QCoro::Task<> { co_await snapshot->settled().wait(); };
    // Only the wait is bounded. After the limit the native command runs on, and later ticks return
    // early until it ends.
    const auto outcome = co_await runBoundedTask(clock_, std::move(wait), kSessionSnapshotLimit);
    if (outcome != BoundedTaskOutcome::Completed) {
        if (isCurrent(generation)) {
            qCWarning(hostServiceLog) << "Native GameStream session snapshot exceeded 10000ms; retaining "
                                         "slow-but-live sessions and not queueing another native snapshot behind the "
                                         "blocked command";
        }
        co_return;
    }
    const CaptureResponse& answer = *snapshot->value();
    if (!answer.success) {
        qCDebug(hostServiceLog).noquote()
            << QStringLiteral("Native GameStream session snapshot failed: ") + answer.error.value_or(QString());
    }
    // An unusable answer neither raises nor resets the counts.
    if (!isCurrent(generation) || !answer.success || !answer.pairedClients) co_return;
    countMissingSessions(expected, *answer.pairedClients, generation);
}

QCoro::Task<> HostService::trackSessionSnapshot(QPointer<HostService> self,
                                                std::shared_ptr<AsyncResult<CaptureResponse>> snapshot,
                                                std::shared_ptr<GameStreamHostController> gameStream) {
    CaptureResponse answer = co_await gameStream->sessionSnapshot();
    // Released only when the native command itself has ended, however long it took.
    if (self && self->sessionSnapshotInFlight_ == snapshot) self->sessionSnapshotInFlight_.reset();
    snapshot->settle(std::move(answer));
}

void HostService::countMissingSessions(const QList<ViewerSignalingKey>& expected, const QStringList& pairedClients,
                                       std::int64_t generation) {
    std::erase_if(missingSessionCounts_, [&](const auto& entry) { return !expected.contains(entry.first); });
    // A viewer absent from one snapshot has count 1; absent from the next, it reaches 2 and the
    // session is retired. If it is listed in between, counting starts again.
    for (const ViewerSignalingKey& key : expected) {
        if (!viewers_.holdsGameStreamSession(key) || pairedClients.contains(key.viewerId)) {
            missingSessionCounts_.erase(key);
            continue;
        }
        const int missing = ++missingSessionCounts_[key];
        if (missing >= kMissingSnapshotsToRetire) {
            // Erased even if the retirement is then declined for native work in flight, so that
            // session needs two further misses.
            missingSessionCounts_.erase(key);
            retireMissingNativeGameStreamSession(key, generation);
        }
    }
}

void HostService::retireMissingNativeGameStreamSession(const ViewerSignalingKey& key, std::int64_t generation) {
    if (!isCurrent(generation) || !viewers_.holdsGameStreamSession(key) ||
        viewers_.hasNativeWorkInFlight(key.viewerId)) {
        return;
    }
    missingSessionCounts_.erase(key);
    viewers_.retireExactAcceptedSession(key, QStringLiteral("native_gamestream_session_expired"));
}

// Matches the viewer alone, so the counts of all its session keys go.
void HostService::forgetMissingSessions(const QString& viewerId) {
    std::erase_if(missingSessionCounts_, [&](const auto& entry) { return entry.first.viewerId == viewerId; });
}

}  // namespace lumaris::app
