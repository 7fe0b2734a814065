/*
 * Finishes the admission of a viewer. authorizeGameStream() asks the native host for a grant and
 * checks after the wait whether the request still counts; accept() records the viewer under its
 * route, sends the acceptance and, on the WebRTC route, starts the media. An empty result from the
 * first means the request was dropped, a failed response that it was not dropped but has no
 * GameStream grant.
 */
#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"

// The end of an admission: the native GameStream grant of a GameStream-first viewer, then the
// acceptance, and for every other viewer the WebRTC offer.
namespace lumaris::app {

QCoro::Task<std::optional<CaptureResponse>> HostViewerService::authorizeGameStream(AdmissionRequest request,
                                                                                   std::int64_t generation) {
    const QString viewerId = request.viewerId;
    const QString sessionId = request.sessionId;
    const auto done = beginGameStreamNativeAdmission(viewerId, sessionId);
    auto authorization = gameStream_->authorize(viewerId, request.captureCursor, request.identity.value_or(QString()));
    const CaptureResponse grant = co_await std::move(authorization);
    // Each branch that gives up the grant runs this first; it does nothing when none was made.
    const auto withdraw = [this, viewerId, granted = grant.success]() -> QCoro::Task<> {
        if (granted) co_await revokeGameStreamViewer(viewerId);
    };
    std::optional<CaptureResponse> outcome;
    if (!isCurrent(generation)) {
        co_await withdraw();
        releaseViewerReservation(viewerId);
        qCDebug(hostServiceLog) << "Dropping connection request completed after host shutdown";
    } else if (!requestEpochIsCurrent(viewerId, sessionId)) {
        co_await withdraw();
        qCDebug(hostServiceLog).noquote()
            << QStringLiteral("Dropping connection request for %1 superseded during GameStream authorization")
                   .arg(viewerId);
        releaseViewerReservation(viewerId);
    } else if (!gameStreamAdmissionIsCurrent(request)) {
        co_await withdraw();
        // The revocation is awaited, so a newer request may have replaced this one meanwhile; the
        // epoch is checked again before going on with WebRTC alone.
        if (!requestEpochIsCurrent(viewerId, sessionId)) {
            releaseViewerReservation(viewerId);
        } else {
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral(
                       "GameStream endpoint changed during native authorization for %1; continuing WebRTC-only")
                       .arg(viewerId);
            outcome = CaptureResponse::failure(QString());
        }
    } else {
        if (!grant.success) {
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral("GameStream launch capability unavailable; WebRTC will remain active: ") +
                       grant.error.value_or(QString());
        }
        // A failed grant is returned too: it is no reason to drop the viewer.
        outcome = grant;
    }
    // No branch returns early, so what beginGameStreamNativeAdmission() began is finished in all
    // four cases.
    finishGameStreamNativeAdmission(viewerId, sessionId, done);
    co_return outcome;
}

QCoro::Task<> HostViewerService::accept(AdmissionRequest request, AdmissionRoute route,
                                        std::optional<CaptureResponse> grant, std::int64_t generation) {
    const QString viewerId = request.viewerId;
    if (route == AdmissionRoute::WebRtc) {
        // WebRTC belongs to one viewer at a time: while webRtcViewerId_ holds B, A is refused, but
        // a repeated request from B passes.
        if (webRtcViewerId_ && *webRtcViewerId_ != viewerId) {
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral("Rejecting %1 because GameStream was unavailable and WebRTC belongs to %2")
                       .arg(viewerId, *webRtcViewerId_);
            // Read before the reservation is released, so that refuse() gets the session as it
            // was.
            const auto session = sessionOf(viewerId);
            releaseViewerReservation(viewerId);
            refuse(viewerId, session);
            refreshHostViewerState();
            co_return;
        }
        webRtcViewerId_ = viewerId;
        webRtcCaptureCursor_ = request.captureCursor;
    }
    pendingViewerIds_.removeAll(viewerId);
    cancelledPendingSessions_.erase(viewerId);
    // Only this route enters gameStreamViewerIds_; the viewer starts at monitor index 0 with no
    // earlier display selection.
    if (route == AdmissionRoute::GameStream) {
        gameStreamViewerIds_.append(viewerId);
        monitorIndices_[viewerId] = 0;
        gameStreamDisplaySelections_.erase(viewerId);
    }

    ConnectionAcceptance acceptance;
    acceptance.sessionId = sessionOf(viewerId);
    if (grant) {
        acceptance.launchToken = grant->launchToken;
        acceptance.launchExpiresAtMs = grant->expiresAtMs;
        acceptance.gameStreamHostId = grant->hostId;
    }
    // The viewer is already recorded by now, so a failed send goes through the disconnect path and
    // not a plain return.
    if (const auto sent = signaling_.acceptConnection(viewerId, acceptance); !sent) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Could not accept viewer %1 on signaling: %2").arg(viewerId, sent.error().message);
        co_await handleViewerDisconnected(viewerId);
        co_return;
    }
    if (route == AdmissionRoute::GameStream) {
        qCInfo(hostServiceLog).noquote()
            << QStringLiteral(
                   "GameStream-first viewer %1 authorized; delaying WebRTC offer until fallback is requested")
                   .arg(viewerId);
        refreshHostViewerState();
        co_return;
    }
    // Looked up anew after the acceptance; without a session no WebRTC start follows.
    if (const auto session = sessionOf(viewerId)) {
        auto start = media_.ensureWebRtcStarted(viewerId, *session, generation);
        co_await std::move(start);
    }
}

}  // namespace lumaris::app
