/*
 * Takes a viewer's connection request from its payload to an answer. handleConnectionRequest waits
 * out native work left by the viewer's earlier session, picks GameStream or WebRTC, and reserves
 * the viewer in the registry before the display wake and the native authorization. That
 * reservation is the shared state other handlers change: when it is released or replaced during
 * the display wait, the coroutine sees a different session and ends without answering. Within the
 * handler the route can fall from GameStream to WebRTC, but not rise. The events in
 * nativeAdmissions_ and nativeRetirements_ let a new session wait for native work of an old one.
 */
#include "host/host_event_wait.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"

// ConnectionRequest: a fixed order of checks, a reservation, the display wake, the native
// GameStream authorization for GameStream-first viewers, then the answer. Every wait is followed
// by a check that the request is still current; a late native grant is revoked again.
namespace lumaris::app {

// Sends the refusal and leaves the registry alone, so a caller that holds a reservation must
// release it itself, as the display failure path does. A failed send is logged and not retried.
// The session is nullopt for a request that came without one.
void HostViewerService::refuse(const QString& viewerId, const std::optional<QString>& sessionId) {
    if (const auto sent = signaling_.rejectConnection(viewerId, sessionId); !sent) {
        records_.log(QtWarningMsg, viewerId, QStringLiteral("Could not refuse a viewer on signaling"),
                     QStringLiteral("Could not refuse viewer %1 on signaling: %2").arg(viewerId, sent.error().message));
    }
}

// True while the viewer is still reserved under the very session the request came with. If S1 is
// released during a wait and S2 takes its place, the viewer is pending again but sessionOf gives
// S2, so the S1 request is stale. A cancellation mark counts only against the session it names.
bool HostViewerService::requestEpochIsCurrent(const QString& viewerId, const QString& sessionId) const {
    const auto cancelled = cancelledPendingSessions_.find(viewerId);
    return pendingViewerIds_.contains(viewerId) && sessionOf(viewerId) == sessionId &&
           (cancelled == cancelledPendingSessions_.end() || cancelled->second != sessionId);
}

QCoro::Task<> HostViewerService::handleConnectionRequest(QJsonObject payload, std::int64_t generation) {
    const QString viewerId = payload.value(u"viewer_id").toString();
    if (viewerId.isEmpty()) {
        qCWarning(hostServiceLog) << "Ignoring connection request without a viewer ID";
        co_return;
    }
    records_.nameViewer(viewerId, payload.value(u"viewer_name").toString());
    const QString sessionId = payload.value(u"session_id").toString();
    if (sessionId.isEmpty()) {
        qCWarning(hostServiceLog) << "Rejecting connection request without a session epoch; the signaling server is "
                                     "older than this host protocol";
        refuse(viewerId, std::nullopt);
        co_return;
    }
    // One failed revocation, of whichever viewer, blocks every admission. nativeHostStopped
    // empties the set.
    if (!failedNativeCleanupViewerIds_.empty()) {
        const QString refusal =
            QStringLiteral("Rejecting admission until failed native cleanup is resolved by a successful host stop");
        records_.refuse(viewerId, refusal, refusal);
        refuse(viewerId, sessionId);
        co_return;
    }
    ViewerSignalingKey key;
    key.sessionId = sessionId;
    key.viewerId = viewerId;
    // False needs no further answer here: either the refusal has been sent already or the wait was
    // cancelled.
    auto earlierCleanup = awaitEarlierCleanup(key, generation);
    if (!co_await std::move(earlierCleanup)) co_return;
    // Tested after the wait above, so that it reflects the registry as it is now and not as it was
    // when the request arrived.
    if (gameStreamFallbackSessions_.contains(viewerId)) {
        records_.refuse(viewerId,
                        QStringLiteral("Rejecting connection request while the previous session leaves GameStream"),
                        QStringLiteral("Rejecting connection request while the previous exact session for %1 is still "
                                       "leaving GameStream")
                            .arg(viewerId));
        refuse(viewerId, sessionId);
        co_return;
    }

    // Filled field by field: g++ 12 destroys the temporaries of an aggregate initialiser twice
    // inside a coroutine.
    AdmissionRequest request;
    request.viewerId = viewerId;
    request.sessionId = sessionId;
    request.name = payload.value(u"viewer_name").toString();
    // The host draws the cursor into the picture unless the viewer says it uses its own; a missing
    // field therefore means that the cursor is captured.
    request.captureCursor = !payload.value(u"viewer_uses_local_cursor").toBool(false);
    request.gameStreamFirst = payload.value(u"gamestream_first").toBool(false);
    request.gameStreamAuthorized = payload.value(u"gamestream_authorized").toBool(false);
    // The viewer names this host by its signaling client id in every GameStream request ("hostid"),
    // so the native admission is bound to that id, not to the device id.
    request.identity = signaling_.clientId();
    // A snapshot for gameStreamAdmissionIsCurrent, which compares it with the live revision once
    // the display is awake.
    request.endpointRevision = lifecycle_->cachedEndpointRevision();
    // GameStream needs all five conditions. A request that is authorized but arrives over a
    // channel without TLS, for example, starts as WebRTC.
    AdmissionRoute route = request.gameStreamFirst && request.gameStreamAuthorized &&
                                   !lifecycle_->gameStreamPublicationPending() && signaling_.isTlsProtected() &&
                                   request.identity
                               ? AdmissionRoute::GameStream
                               : AdmissionRoute::WebRtc;
    // No wait lies between these checks and reserve(), so what they found free is still free when
    // it is taken. Keep it that way when adding steps.
    if (refuseBeforeReservation(request, route)) co_return;

    const bool established = hasEstablishedViewer();
    reserve(request, route);
    // An established viewer short-circuits the wake, so this request then goes on without
    // suspending here.
    const bool displayReady = established || co_await ensureDisplayPrepared(generation);
    // Neither refuses nor releases: the registry no longer holds this session, and a release by
    // viewer ID could drop the reservation of a newer one.
    if (!requestEpochIsCurrent(viewerId, sessionId)) {
        qCDebug(hostServiceLog).noquote()
            << QStringLiteral("Dropping connection request for %1 released during display preparation").arg(viewerId);
        co_return;
    }
    if (!displayReady) {
        // Read before the release, so that the refusal below names this session whatever the
        // release forgets.
        const auto session = sessionOf(viewerId);
        releaseViewerReservation(viewerId);
        // The reservation is given back in either case, but the answer and the state update belong
        // to the lifecycle that received the request.
        if (isCurrent(generation)) {
            const QString refusal = QStringLiteral("Rejecting connection because the host display did not wake");
            records_.refuse(viewerId, refusal, refusal);
            refuse(viewerId, session);
            refreshHostViewerState();
        }
        co_return;
    }

    // The endpoint may have been republished while the display woke. With revision 7 in the
    // request and 8 now, the viewer is kept but continues on WebRTC.
    if (route == AdmissionRoute::GameStream && !gameStreamAdmissionIsCurrent(request)) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("GameStream endpoint changed during display preparation for %1; continuing WebRTC-only")
                   .arg(viewerId);
        route = AdmissionRoute::WebRtc;
    }
    // Fixed texts, each its own kind.
    const auto why = [&](QtMsgType level, const QString& line) { records_.log(level, viewerId, line, line); };
    // This chain only logs; the route is already settled. It follows the order of the route
    // conditions, so the first one missing gives the reason.
    if (!request.gameStreamFirst) {
        why(QtInfoMsg,
            QStringLiteral("Connection request selected WebRTC directly (GameStream-first was not requested)"));
    } else if (!request.gameStreamAuthorized) {
        why(QtWarningMsg, QStringLiteral("GameStream-first was requested, but signaling did not authorize a complete "
                                         "GameStream endpoint; starting WebRTC"));
    } else if (!signaling_.isTlsProtected()) {
        why(QtWarningMsg, QStringLiteral("GameStream-first was authorized by signaling, but the signaling channel is "
                                         "not TLS-protected; starting WebRTC"));
    } else if (!request.identity) {
        why(QtWarningMsg, QStringLiteral("GameStream-first was authorized by signaling, but a signaling peer identity "
                                         "is missing; starting WebRTC"));
    }

    std::optional<CaptureResponse> grant;
    if (route == AdmissionRoute::GameStream) {
        auto authorization = authorizeGameStream(request, generation);
        grant = co_await std::move(authorization);
        // No response at all ends the request here, while a response with success false keeps the
        // viewer and falls back to WebRTC.
        if (!grant) co_return;
        if (!grant->success) route = AdmissionRoute::WebRtc;
    }
    // Drops a failed response, so that accept() receives a grant only together with the GameStream
    // route.
    if (route != AdmissionRoute::GameStream) grant.reset();
    auto acceptance = accept(request, route, grant, generation);
    co_await std::move(acceptance);
}

// Waits in two stages, first for the native admission of another session of this viewer, then for
// its retirement, both within one kEarlierCleanupLimit. With neither in progress it returns true
// at once. The key is taken by value because the reference to its viewer ID must outlive the
// suspensions.
QCoro::Task<bool> HostViewerService::awaitEarlierCleanup(ViewerSignalingKey key, std::int64_t generation) {
    const QString& viewerId = key.viewerId;
    const auto admission = nativeAdmissions_.find(viewerId);
    // An admission under the same session does not count, or a session would wait for itself.
    const bool otherAdmission = admission != nativeAdmissions_.end() && admission->second.sessionId != key.sessionId;
    if (!otherAdmission && !nativeRetirements_.contains(viewerId)) co_return true;

    // The token's address identifies this wait. A terminal disconnect or disconnectAll cancels by
    // erasing the entry, and a later wait for the same key overwrites it; in both cases the
    // pointer comparison fails and this coroutine knows that it was superseded.
    const auto token = std::make_shared<int>(0);
    admissionWaits_[key] = token;
    const auto started = clock_.steadyNow();
    const auto waitIsCurrent = [this, key, token, generation] {
        const auto wait = admissionWaits_.find(key);
        return isCurrent(generation) && wait != admissionWaits_.end() && wait->second == token;
    };
    const auto removeToken = [this, key, token] {
        if (const auto wait = admissionWaits_.find(key); wait != admissionWaits_.end() && wait->second == token)
            admissionWaits_.erase(wait);
    };
    bool timedOut = false;
    if (otherAdmission) {
        timedOut = !co_await awaitEventWithin(clock_, admission->second.done, kEarlierCleanupLimit);
        if (!waitIsCurrent()) {
            removeToken();
            co_return false;
        }
    }
    // Looked up only now, because a retirement may have started or ended during the first stage. A
    // first stage that timed out has used up the limit, so the second is skipped.
    if (const auto retirement = nativeRetirements_.find(viewerId);
        !timedOut && retirement != nativeRetirements_.end()) {
        // The second stage gets what the first left over: if the limit were 10 s and the admission
        // took 4 s, 6000 ms would remain.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kEarlierCleanupLimit -
                                                                                (clock_.steadyNow() - started));
        timedOut = !co_await awaitEventWithin(clock_, retirement->second.done, left);
    }
    // A set event alone is not enough. A failed retirement also sets its event but stays in
    // nativeRetirements_, so the maps are checked again.
    const bool settled = waitIsCurrent() && !nativeAdmissions_.contains(viewerId) &&
                         !nativeRetirements_.contains(viewerId) && failedNativeCleanupViewerIds_.empty();
    // A cancelled wait sends nothing, since its session is gone or another wait has taken over the
    // key.
    if (!settled && waitIsCurrent()) {
        if (timedOut) {
            records_.refuse(
                viewerId, QStringLiteral("Previous GameStream cleanup timed out"),
                QStringLiteral("Previous GameStream cleanup timed out for %1/%2").arg(viewerId, *key.sessionId));
        }
        refuse(viewerId, key.sessionId);
    }
    removeToken();
    if (!settled) lifecycle_->resumeDeferredGameStreamEndpointRefreshIfIdle();
    co_return settled;
}

// True means the request is finished, whether refused or ignored. While S1 is pending, a second S1
// request is dropped silently, because a refusal would hit the session still being admitted; a
// request for S2 is refused. Capture health comes last, as it matters only to a viewer that passes
// the registry checks.
bool HostViewerService::refuseBeforeReservation(const AdmissionRequest& request, AdmissionRoute route) {
    const QString& viewerId = request.viewerId;
    const QString& sessionId = request.sessionId;
    if (pendingViewerIds_.contains(viewerId)) {
        const QString pending = sessionOf(viewerId).value_or(QString());
        if (pending == sessionId) {
            qCDebug(hostServiceLog).noquote()
                << QStringLiteral("Ignoring duplicate request while %1 is pending").arg(viewerId);
            return true;
        }
        records_.refuse(viewerId, QStringLiteral("Rejecting a request while an earlier one is pending"),
                        QStringLiteral("Rejecting %1/%2 because pending epoch %3 has not been retired by signaling")
                            .arg(viewerId, sessionId, pending));
    } else if (isGameStreamViewer(viewerId) || webRtcViewerId_ == viewerId) {
        const QString refusal = QStringLiteral("Rejecting duplicate connection request from active viewer");
        records_.refuse(viewerId, refusal, refusal + u' ' + viewerId);
    } else if (route == AdmissionRoute::WebRtc && webRtcViewerId_) {
        // The check applies to the WebRTC route alone, so a GameStream viewer can join while
        // another viewer holds the transport.
        records_.refuse(
            viewerId, QStringLiteral("Rejecting WebRTC connection while the transport belongs to another viewer"),
            QStringLiteral("Rejecting WebRTC connection from %1 because the single WebRTC transport belongs to %2")
                .arg(viewerId, *webRtcViewerId_));
    } else if (media_.cleanupBlocksCapture()) {
        records_.refuse(
            viewerId, QStringLiteral("Rejecting a viewer while the previous WebRTC capture is still stopping"),
            QStringLiteral("Rejecting %1 while the previous WebRTC capture is still stopping").arg(viewerId));
    } else {
        const HostCaptureHealth health = captureCircuit_.status();
        if (health.admitsCapture()) return false;
        // Healthy yet not admitting means that a capture transition is running. A GameStream
        // viewer may queue behind it; a WebRTC viewer is refused.
        if (health.state == HostCaptureHealth::kHealthy && route == AdmissionRoute::GameStream) {
            qCDebug(hostServiceLog).noquote()
                << QStringLiteral("Queueing GameStream viewer %1 behind the active healthy capture transition")
                       .arg(viewerId);
            return false;
        }
        records_.refuse(viewerId, QStringLiteral("Rejecting a viewer while the macOS capture circuit is open"),
                        QStringLiteral("Rejecting %1 while the macOS capture circuit is open: %2")
                            .arg(viewerId, macCaptureCircuitMessage(health)));
    }
    refuse(viewerId, sessionId);
    return true;
}

bool HostViewerService::gameStreamAdmissionIsCurrent(const AdmissionRequest& request) const {
    return !lifecycle_->gameStreamPublicationPending() &&
           lifecycle_->cachedEndpointRevision() == request.endpointRevision && signaling_.isTlsProtected() &&
           signaling_.clientId() == request.identity;
}

// Enters the viewer in the registry without suspending. A WebRTC viewer claims the single
// transport already here, so that a second WebRTC request arriving during the display wake is
// refused.
void HostViewerService::reserve(const AdmissionRequest& request, AdmissionRoute route) {
    const QString& viewerId = request.viewerId;
    records_.note(viewerId, QStringLiteral("Connection request from"),
                  QStringLiteral("Connection request from: %1 (%2)").arg(request.name, viewerId));
    const bool established = hasEstablishedViewer();
    pendingViewerIds_.append(viewerId);
    viewerNames_[viewerId] = request.name;
    viewerCaptureCursor_[viewerId] = request.captureCursor;
    viewerSessionIds_[viewerId] = request.sessionId;
    cancelledPendingSessions_.erase(viewerId);
    if (route == AdmissionRoute::WebRtc) {
        webRtcViewerId_ = viewerId;
        webRtcCaptureCursor_ = request.captureCursor;
    }
    HostState next = lifecycle_->hostState();
    // With a viewer already established, the published state stays Connected and keeps the names
    // it shows; the newcomer appears only when it is the first.
    if (established) {
        next.status = HostStatus::Connected;
    } else {
        next.status = HostStatus::Connecting;
        next.connectedViewer = request.name;
        next.connectedViewerId = viewerId;
    }
    publish(std::move(next));
}

QCoro::Task<bool> HostViewerService::ensureDisplayPrepared(std::int64_t generation) {
    // Asks for some viewer, not this one: if this request is released while another still waits,
    // the wake remains wanted.
    auto wanted = [this, generation] { return isCurrent(generation) && hasAnyViewer(); };
    auto preparation = display_.ensurePrepared(std::move(wanted));
    co_return co_await std::move(preparation);
}

// Replaces an existing entry of the viewer. The returned event must be handed to
// finishGameStreamNativeAdmission, or later sessions wait until their limit.
std::shared_ptr<AsyncEvent> HostViewerService::beginGameStreamNativeAdmission(const QString& viewerId,
                                                                              const QString& sessionId) {
    auto done = std::make_shared<AsyncEvent>();
    nativeAdmissions_[viewerId] = {done, sessionId};
    return done;
}

void HostViewerService::finishGameStreamNativeAdmission(const QString& viewerId, const QString& sessionId,
                                                        const std::shared_ptr<AsyncEvent>& done) {
    // Session and event must both match, so an older admission that ends late leaves a newer entry
    // in place. Its own event is set regardless, and after the erase, so that waiters find the
    // entry gone.
    if (const auto entry = nativeAdmissions_.find(viewerId);
        entry != nativeAdmissions_.end() && entry->second.sessionId == sessionId && entry->second.done == done) {
        nativeAdmissions_.erase(entry);
    }
    if (!done->isSet()) done->set();
}

void HostViewerService::releaseViewerReservation(const QString& viewerId) {
    pendingViewerIds_.removeAll(viewerId);
    cancelledPendingSessions_.erase(viewerId);
    // Once a main peer connection exists, the transport stays with its owner, and ending it is
    // left to the media cleanup.
    if (webRtcViewerId_ == viewerId && !media_.hasMainPeerConnection()) {
        webRtcViewerId_.reset();
        webRtcCaptureCursor_ = true;
    }
    forgetViewerIfInactive(viewerId);
    clearRemoteDisplayIfIdle();
    if (lifecycle_) lifecycle_->resumeDeferredGameStreamEndpointRefreshIfIdle();
}

}  // namespace lumaris::app
