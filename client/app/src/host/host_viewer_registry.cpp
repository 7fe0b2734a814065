/*
 * Answers who is pending, established or still in native work, and derives the published host
 * status from that. The queries read shared registry state that admission, fallback and clean-up
 * change. When a WebRTC viewer leaves, releaseWebRtcOwner has to come before
 * settleDepartedWebRtcViewer, because a viewer that still owns the peer counts as known and its
 * data is kept.
 */
#include "host/host_viewer_service.hpp"

// Who is being admitted and who is established, and the host status that follows from it.
namespace lumaris::app {

std::optional<QString> HostViewerService::sessionOf(const QString& viewerId) const {
    const auto entry = viewerSessionIds_.find(viewerId);
    if (entry == viewerSessionIds_.end()) return std::nullopt;
    return entry->second;
}

bool HostViewerService::hasEstablishedViewer() const {
    // A WebRTC owner that is still pending does not count as established, though hasAnyViewer
    // finds it through the pending list.
    return (webRtcViewerId_ && !pendingViewerIds_.contains(*webRtcViewerId_)) || !gameStreamViewerIds_.isEmpty();
}

bool HostViewerService::hasAnyViewer() const {
    return hasEstablishedViewer() || !pendingViewerIds_.isEmpty() || !admissionWaits_.empty();
}

bool HostViewerService::isEstablishedViewer(const QString& viewerId) const {
    return (webRtcViewerId_ == viewerId && !pendingViewerIds_.contains(viewerId)) ||
           gameStreamViewerIds_.contains(viewerId);
}

bool HostViewerService::isKnownViewer(const QString& viewerId) const {
    return isEstablishedViewer(viewerId) || pendingViewerIds_.contains(viewerId);
}

bool HostViewerService::isIdleForPublication() const {
    return nativeAdmissions_.empty() && nativeRetirements_.empty() && !media_.cleanupBlocksCapture();
}

QList<ViewerSignalingKey> HostViewerService::gameStreamSessions() const {
    QList<ViewerSignalingKey> sessions;
    for (const QString& viewerId : gameStreamViewerIds_) {
        if (const auto session = sessionOf(viewerId); session && !session->isEmpty())
            sessions.append({*session, viewerId});
    }
    return sessions;
}

bool HostViewerService::holdsGameStreamSession(const ViewerSignalingKey& key) const {
    // The key's session must be present: sessionOf returns an empty optional for an unknown
    // session, and two empty optionals would compare equal.
    return isGameStreamViewer(key.viewerId) && key.sessionId && sessionOf(key.viewerId) == key.sessionId;
}

bool HostViewerService::hasNativeWorkInFlight(const QString& viewerId) const {
    return nativeAdmissions_.contains(viewerId) || nativeRetirements_.contains(viewerId);
}

void HostViewerService::releaseWebRtcOwner(const QString& viewerId) {
    // A late clean-up for a former owner returns here and leaves the present owner's peer and
    // cursor setting alone.
    if (webRtcViewerId_ != viewerId) return;
    webRtcViewerId_.reset();
    webRtcCaptureCursor_ = true;
}

void HostViewerService::settleDepartedWebRtcViewer(const QString& viewerId) {
    forgetViewerIfInactive(viewerId);
    clearRemoteDisplayIfIdle();
    refreshHostViewerState();
}

void HostViewerService::forgetViewerIfInactive(const QString& viewerId) {
    // A viewer can be pending or established on either transport; while one of these holds, its
    // name, session and display entries are still needed.
    if (isKnownViewer(viewerId)) return;
    viewerNames_.erase(viewerId);
    viewerCaptureCursor_.erase(viewerId);
    viewerSessionIds_.erase(viewerId);
    monitorIndices_.erase(viewerId);
    gameStreamDisplaySelections_.erase(viewerId);
}

void HostViewerService::publish(HostState state) {
    if (lifecycle_) lifecycle_->publishHostState(std::move(state));
}

void HostViewerService::refreshHostViewerState() {
    if (!lifecycle_ || lifecycle_->isStopping()) return;
    HostStatus status = HostStatus::Waiting;
    std::optional<QString> viewer;
    // The order sets the priority: a connected WebRTC viewer, then the first GameStream viewer,
    // then a WebRTC owner still connecting, then the first pending one. With one GameStream viewer
    // and a WebRTC owner still connecting, the host shows Connected with the GameStream viewer.
    if (webRtcViewerId_ && media_.hasMainPeerConnection() && media_.isPeerConnected()) {
        status = HostStatus::Connected;
        viewer = webRtcViewerId_;
    } else if (!gameStreamViewerIds_.isEmpty()) {
        status = HostStatus::Connected;
        viewer = gameStreamViewerIds_.first();
    } else if (webRtcViewerId_) {
        status = HostStatus::Connecting;
        viewer = webRtcViewerId_;
    } else if (!pendingViewerIds_.isEmpty()) {
        status = HostStatus::Connecting;
        viewer = pendingViewerIds_.first();
    }
    // Starts from the current state so that fields not set here keep their values. A viewer
    // without a stored name is published with its id and no name.
    HostState next = lifecycle_->hostState();
    next.status = status;
    next.connectedViewer.reset();
    if (viewer) {
        if (const auto name = viewerNames_.find(*viewer); name != viewerNames_.end())
            next.connectedViewer = name->second;
    }
    next.connectedViewerId = viewer;
    next.errorMessage.reset();
    publish(std::move(next));
}

}  // namespace lumaris::app
