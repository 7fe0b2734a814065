/*
 * Removes viewers from the registry and ends what they hold, whether one viewer disconnects,
 * signaling drops or hosting stops. handleViewerDisconnected does the removal; exact-session
 * retirement, grace expiry and disconnectAll all lead to it. Native revocation runs once per
 * viewer as a separate coroutine, and whoever needs its end waits on the shared event in
 * nativeRetirements_. A lost signaling link does not end a GameStream viewer at once: a grace
 * timer does so unless the route returns first. nativeCleanupGeneration_ separates failures of the
 * running native host from those of one that has stopped.
 */
#include <QMetaObject>

#include "core/task_start.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"

// The single way out of the registry: a viewer leaves the sets before its first wait, so that
// handlers running during its tear-down find the registry consistent; its native GameStream
// grant is revoked (a failed revocation blocks admissions until the native host stopped) and its
// WebRTC transport is cleaned up.
namespace lumaris::app {

// With an expected session, a call meant for an older session of the same viewer does nothing;
// nullopt removes the viewer whatever its session. updateState false leaves publishing the state
// to the caller.
QCoro::Task<> HostViewerService::handleViewerDisconnected(QString viewerId, std::optional<QString> expectedSessionId,
                                                          bool updateState) {
    if (expectedSessionId && sessionOf(viewerId) != expectedSessionId) co_return;
    if (lifecycle_) lifecycle_->forgetMissingSessions(viewerId);
    gameStreamGraceTimers_.erase(viewerId);
    cancelledPendingSessions_.erase(viewerId);
    // Copied before settle() can forget the viewer, because the native retirement below needs it.
    const auto session = sessionOf(viewerId);
    const bool wasPending = pendingViewerIds_.removeAll(viewerId) > 0;
    const bool wasGameStream = gameStreamViewerIds_.removeAll(viewerId) > 0;
    monitorIndices_.erase(viewerId);
    gameStreamDisplaySelections_.erase(viewerId);
    const bool ownsWebRtc = webRtcViewerId_ == viewerId;
    // A repeated call finds the viewer in none of the three places and stops here, so the
    // tear-down does not run twice.
    if (!wasPending && !wasGameStream && !ownsWebRtc) co_return;

    const auto settle = [this, viewerId, updateState] {
        forgetViewerIfInactive(viewerId);
        clearRemoteDisplayIfIdle();
        if (updateState && !media_.cleanupStalled()) refreshHostViewerState();
    };
    if (!ownsWebRtc) {
        // Settled before the native wait, so that the published state does not lag behind a slow
        // revocation. The same steps follow again after the wait, since the registry may have
        // changed meanwhile.
        settle();
        if (wasGameStream && session) co_await retireGameStreamViewerNative(viewerId, *session);
    } else {
        co_await media_.webRtcViewerDisconnected(viewerId, false);
    }
    forgetViewerIfInactive(viewerId);
    clearRemoteDisplayIfIdle();
    if (lifecycle_) lifecycle_->resumeDeferredGameStreamEndpointRefreshIfIdle();
    if (updateState && !media_.cleanupStalled()) refreshHostViewerState();
}

// Joins a retirement already under way instead of starting a second one. A failed one stays in the
// map, so later calls start no new revocation until nativeHostStopped removes it.
QCoro::Task<> HostViewerService::retireGameStreamViewerNative(QString viewerId, QString sessionId) {
    auto retirement = nativeRetirements_.find(viewerId);
    if (retirement == nativeRetirements_.end()) {
        const auto done = std::make_shared<AsyncEvent>();
        retirement = nativeRetirements_.emplace(viewerId, NativeWork{done, sessionId}).first;
        runNativeRetirement(this, viewerId, done);
    }
    const auto done = retirement->second.done;
    co_await done->wait();
}

// Started without being awaited, hence the catch-all: an exception here would reach nobody, and
// the waiters depend on the event being set on every path. An error while closing a companion
// counts as a failed retirement, even after a successful revocation.
QCoro::Task<> HostViewerService::runNativeRetirement(HostViewerService* self, QString viewerId,
                                                     std::shared_ptr<AsyncEvent> done) {
    const std::int64_t generation = self->nativeCleanupGeneration_;
    bool retired = false;
    try {
        retired = co_await self->revokeGameStreamViewer(viewerId);
        co_await self->media_.closeCompanion(HostCompanionTransport::File, viewerId);
        co_await self->media_.closeCompanion(HostCompanionTransport::Data, viewerId);
    } catch (...) {
        retired = false;
        qCWarning(hostServiceLog).noquote() << QStringLiteral("GameStream viewer retirement failed for %1: %2")
                                                   .arg(viewerId, describeFailure(std::current_exception()));
    }
    // A failure blocks admissions only if the native host has not stopped since. Started in
    // generation 3 and failing in generation 4, it is dropped.
    if (!retired && generation == self->nativeCleanupGeneration_) self->failedNativeCleanupViewerIds_.insert(viewerId);
    // Removed before the waiters resume, so that they find the viewer settled.
    if (const auto entry = self->nativeRetirements_.find(viewerId);
        retired && entry != self->nativeRetirements_.end() && entry->second.done == done) {
        self->nativeRetirements_.erase(entry);
    }
    done->set();
    if (self->lifecycle_) self->lifecycle_->resumeDeferredGameStreamEndpointRefreshIfIdle();
}

QCoro::Task<bool> HostViewerService::revokeGameStreamViewer(QString viewerId) {
    const std::int64_t generation = nativeCleanupGeneration_;
    auto revocation = gameStream_->revoke(viewerId);
    const CaptureResponse revoked = co_await std::move(revocation);
    if (revoked.success) co_return true;
    if (generation == nativeCleanupGeneration_) failedNativeCleanupViewerIds_.insert(viewerId);
    qCWarning(hostServiceLog).noquote()
        << QStringLiteral("Failed to revoke GameStream viewer %1: %2").arg(viewerId, revoked.error.value_or(QString()));
    co_return false;
}

// Stopping the native host settles failed revocations. Retirements still running keep their
// entries, because others may be waiting on them; the new generation keeps their late failures out
// of the cleared set.
void HostViewerService::nativeHostStopped() {
    ++nativeCleanupGeneration_;
    failedNativeCleanupViewerIds_.clear();
    std::erase_if(nativeRetirements_, [](const auto& entry) { return entry.second.done->isSet(); });
}

QCoro::Task<> HostViewerService::retireExactAcceptedSession(ViewerSignalingKey key, QString reason) {
    if (!key.sessionId) co_return;
    co_await retireExact(key.viewerId, *key.sessionId, std::move(reason));
}

// Acts only on the exact pair, so a late call for a replaced session cannot end its successor.
// Signaling is told first, while the viewer is still registered.
QCoro::Task<> HostViewerService::retireExact(QString viewerId, QString sessionId, QString reason, bool updateState) {
    if (sessionOf(viewerId) != sessionId || !isKnownViewer(viewerId)) co_return;
    qCWarning(hostServiceLog).noquote() << QStringLiteral(
                                               "Retiring accepted signaling pair (viewer=%1 session=%2 reason=%3)")
                                               .arg(viewerId, sessionId, reason);
    signaling_.endSession(viewerId, sessionId);
    co_await handleViewerDisconnected(viewerId, sessionId, updateState);
}

void HostViewerService::startGameStreamViewerSignalingGrace(const QString& viewerId, const QString& sessionId,
                                                            bool serverManagedGrace) {
    // The first timer stands: further disconnects during the grace do not extend it.
    if (gameStreamGraceTimers_.contains(viewerId)) return;
    const std::chrono::seconds grace = serverManagedGrace ? kServerManagedGameStreamGrace : kGameStreamGrace;
    qCWarning(hostServiceLog).noquote()
        << QStringLiteral(
               "GameStream viewer signaling disconnected; retaining native session for %1 seconds (viewer=%2 "
               "session=%3)")
               .arg(grace.count())
               .arg(viewerId, sessionId);
    // Tells this timer from a successor. If timer 5 has queued its expiry, the route returns and a
    // new loss starts timer 6, the queued call finds token 6 and does nothing.
    const std::uint64_t token = ++nextGraceToken_;
    auto timer = clock_.startTimer(grace, [this, viewerId, sessionId, token] {
        // Destroying the timer from inside its own callback is left to the next turn of the loop.
        QMetaObject::invokeMethod(
            &deferred_,
            [this, viewerId, sessionId, token] { expireGameStreamViewerSignalingGrace(viewerId, sessionId, token); },
            Qt::QueuedConnection);
    });
    gameStreamGraceTimers_[viewerId] = {std::move(timer), token};
}

void HostViewerService::expireGameStreamViewerSignalingGrace(const QString& viewerId, const QString& sessionId,
                                                             std::uint64_t token) {
    const auto grace = gameStreamGraceTimers_.find(viewerId);
    if (grace == gameStreamGraceTimers_.end() || grace->second.token != token) return;
    gameStreamGraceTimers_.erase(grace);
    // Forgets the queue of the dead session, then ends the viewer only if it still holds this very
    // GameStream session.
    viewerSignalingTails_.erase({sessionId, viewerId});
    if (holdsGameStreamSession({sessionId, viewerId})) handleViewerDisconnected(viewerId, sessionId);
}

void HostViewerService::signalingLost() {
    // Both loops run over copies, since releasing a reservation changes the list. Pending viewers
    // are dropped at once and GameStream viewers get the grace; an established WebRTC viewer is
    // not touched.
    for (const QString& viewerId : QStringList(pendingViewerIds_)) {
        const auto session = sessionOf(viewerId);
        if (!session) continue;
        cancelledPendingSessions_[viewerId] = *session;
        releaseViewerReservation(viewerId);
    }
    for (const QString& viewerId : QStringList(gameStreamViewerIds_)) {
        if (const auto session = sessionOf(viewerId); session && !session->isEmpty())
            startGameStreamViewerSignalingGrace(viewerId, *session, false);
    }
}

QCoro::Task<> HostViewerService::departWebRtcViewer() {
    if (webRtcViewerId_) co_await media_.webRtcViewerDisconnected(*webRtcViewerId_, false);
}

QCoro::Task<> HostViewerService::disconnectAllViewers() {
    return disconnectAll(false);
}

QCoro::Task<> HostViewerService::disconnectAll(bool updateState) {
    // Emptying the map first cancels the requests waiting in awaitEarlierCleanup, so they do not
    // go on to reserve a viewer during the shutdown.
    admissionWaits_.clear();
    media_.cancelSessionWatchdog();
    // Gathers each viewer once before anything is removed: pending A, GameStream A and B, WebRTC B
    // gives A, B.
    QStringList viewers = pendingViewerIds_;
    for (const QString& viewerId : gameStreamViewerIds_) {
        if (!viewers.contains(viewerId)) viewers.append(viewerId);
    }
    if (webRtcViewerId_ && !viewers.contains(*webRtcViewerId_)) viewers.append(*webRtcViewerId_);
    for (const QString& viewerId : viewers) co_await handleViewerDisconnected(viewerId, std::nullopt, false);
    // The disconnects above suspend, so entries may have been added or left behind meanwhile;
    // these clears empty the registry whatever happened.
    pendingViewerIds_.clear();
    cancelledPendingSessions_.clear();
    gameStreamViewerIds_.clear();
    gameStreamFallbackSessions_.clear();
    viewerSignalingTails_.clear();
    gameStreamGraceTimers_.clear();
    monitorIndices_.clear();
    gameStreamDisplaySelections_.clear();
    viewerNames_.clear();
    viewerCaptureCursor_.clear();
    viewerSessionIds_.clear();
    clearRemoteDisplayIfIdle();
    if (lifecycle_) lifecycle_->resumeDeferredGameStreamEndpointRefreshIfIdle();
    if (updateState) refreshHostViewerState();
}

}  // namespace lumaris::app
