/*
 * Sorts incoming signaling messages by viewer and session, and hands each to the handler for its
 * type. handleSignalingMessage decides between direct handling and the queue, and handleMessage
 * checks the hosting lifecycle when the message's turn comes, not when it arrives. A queue is a
 * chain of events in viewerSignalingTails_, where each operation waits for the one before it. The
 * handlers then compare the message's session and sender with the registry before they pass
 * anything to the media side, so a message from a replaced session has no effect.
 */
#include <algorithm>

#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"
#include "signaling/peer_disconnect_notice.hpp"
#include "signaling/signaling_server_error.hpp"

// Every viewer-related signaling message: one queue per (session, viewer) keeps a session's
// messages in arrival order, while disconnects and route readiness bypass it so that they never
// wait behind a long admission. Messages of an earlier hosting lifecycle are dropped.
namespace lumaris::app {
namespace {

// Names the payload field that holds the viewer for each message type. Types without one, such as
// Error, give nullopt and are handled outside the queues. A new viewer message must be listed here
// to be kept in order.
std::optional<QString> viewerMessageKeyField(const QString& type) {
    if (type == u"ConnectionRequest" || type == u"StartWebRtcFallback" || type == u"StartFileTransport" ||
        type == u"StartDataTransport") {
        return QStringLiteral("viewer_id");
    }
    if (type == u"GameStreamControlRequest" || type == u"SdpAnswer" || type == u"IceCandidate") {
        return QStringLiteral("from_id");
    }
    if (type == u"PeerDisconnected" || type == u"SessionRouteReady") return QStringLiteral("peer_id");
    return std::nullopt;
}

// Keeps a missing or non-string field, nullopt, apart from an empty string, which toString() alone
// would not do.
std::optional<QString> viewerPayloadText(const QJsonObject& payload, QStringView key) {
    const QJsonValue value = payload.value(key);
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// Nullopt stands for the main WebRTC connection; the answer and candidate handlers fall through to
// it.
std::optional<HostCompanionTransport> viewerCompanionNamed(const QJsonObject& payload) {
    const auto connection = viewerPayloadText(payload, u"connection_id");
    if (connection == u"file") return HostCompanionTransport::File;
    if (connection == u"data") return HostCompanionTransport::Data;
    return std::nullopt;
}

}  // namespace

// The parts do not include lifecycle_. While it is null, isCurrent is false and handleMessage
// drops every message.
HostViewerService::HostViewerService(HostViewerServiceParts parts)
    : signaling_(parts.signaling),
      gameStream_(std::move(parts.gameStream)),
      captureCircuit_(parts.captureCircuit),
      captureService_(parts.captureService),
      media_(parts.media),
      clock_(parts.clock),
      records_(parts.records),
      display_(parts.clock, parts.power, std::move(parts.displayAsleep)) {}

HostViewerService::~HostViewerService() = default;

QCoro::Task<> HostViewerService::handleSignalingMessage(SignalingMessage message, std::int64_t generation) {
    const auto field = viewerMessageKeyField(message.type);
    const auto viewerId = field ? viewerPayloadText(message.payload, *field) : std::nullopt;
    if (!viewerId || viewerId->isEmpty()) {
        co_await handleMessage(std::move(message), generation);
        co_return;
    }
    ViewerSignalingKey key;
    key.sessionId = viewerPayloadText(message.payload, u"session_id");
    key.viewerId = *viewerId;
    // Dropped before queueing. Queued behind the first request, the duplicate would run after the
    // admission had finished and be refused as coming from an active viewer, with a rejection sent
    // for the live session.
    if (message.type == u"ConnectionRequest" && key.sessionId && pendingViewerIds_.contains(*viewerId) &&
        sessionOf(*viewerId) == key.sessionId) {
        qCDebug(hostServiceLog).noquote()
            << QStringLiteral("Ignoring duplicate connection request already pending for %1/%2")
                   .arg(*viewerId, *key.sessionId);
        co_return;
    }
    if (message.type == u"SessionRouteReady") {
        co_await handleMessage(std::move(message), generation);
        co_return;
    }
    if (message.type == u"PeerDisconnected") {
        // Cancels before the message is handled, so that an admission suspended in a wait finds
        // its reservation or token gone when it resumes.
        cancelPendingOnDisconnect(key, message.payload);
        co_await handleMessage(std::move(message), generation);
        co_return;
    }
    // Holds its own copy of the message, because the operation may run long after this one
    // arrived.
    auto operation = [this, message = std::move(message), generation] { return handleMessage(message, generation); };
    co_await enqueueViewerSignalingOperation(key, std::move(operation));
}

// Cancels only what belongs to the exact session; a disconnect for S1 leaves a pending S2 alone. A
// wait for earlier cleanup ends only on a terminal disconnect, since the viewer may otherwise
// return. Dropping the queue's tail lets later messages of the key start at once instead of
// waiting behind the cancelled admission.
void HostViewerService::cancelPendingOnDisconnect(const ViewerSignalingKey& key, const QJsonObject& payload) {
    if (peerDisconnectIsTerminal(payload)) admissionWaits_.erase(key);
    if (pendingViewerIds_.contains(key.viewerId) && key.sessionId && sessionOf(key.viewerId) == key.sessionId) {
        cancelledPendingSessions_[key.viewerId] = *key.sessionId;
        releaseViewerReservation(key.viewerId);
    }
    viewerSignalingTails_.erase(key);
}

// Takes the current tail as predecessor and puts its own event in its place before suspending,
// which fixes the order. With A running, B waits on A's event and becomes the tail, and C then
// waits on B's.
QCoro::Task<> HostViewerService::enqueueViewerSignalingOperation(ViewerSignalingKey key,
                                                                 std::function<QCoro::Task<>()> operation) {
    const auto tail = viewerSignalingTails_.find(key);
    const std::shared_ptr<AsyncEvent> previous = tail == viewerSignalingTails_.end() ? nullptr : tail->second;
    const auto done = std::make_shared<AsyncEvent>();
    viewerSignalingTails_[key] = done;
    if (previous) co_await previous->wait();
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        // Kept until the event is set and the tail removed, so that a failing operation does not
        // hold up the next one; the caller still receives the exception.
        failure = std::current_exception();
    }
    done->set();
    // Erases the tail only if it is still this operation's own. If another message has queued up
    // meanwhile, the entry is that message's and must stay.
    if (const auto entry = viewerSignalingTails_.find(key);
        entry != viewerSignalingTails_.end() && entry->second == done)
        viewerSignalingTails_.erase(entry);
    if (failure) std::rethrow_exception(failure);
}

// Handlers receive the generation in which their message arrived, so work from before a restart
// fails this test, as does work during a stop.
bool HostViewerService::isCurrent(std::int64_t generation) const {
    return lifecycle_ && generation == lifecycle_->lifecycleGeneration() && !lifecycle_->isStopping();
}

QCoro::Task<> HostViewerService::handleMessage(SignalingMessage message, std::int64_t generation) {
    if (!isCurrent(generation)) {
        qCDebug(hostServiceLog) << "Dropping signaling message from a retired host lifecycle";
        co_return;
    }
    qCDebug(hostServiceLog).noquote() << QStringLiteral("Received signaling message: ") + message.type;
    const QString& type = message.type;
    QJsonObject payload = message.payload;
    if (type == u"ConnectionRequest") {
        co_await handleConnectionRequest(std::move(payload), generation);
    } else if (type == u"StartWebRtcFallback") {
        co_await handleWebRtcFallback(std::move(payload), generation);
    } else if (type == u"GameStreamControlRequest") {
        co_await media_.handleGameStreamControlRequest(std::move(payload), generation);
    } else if (type == u"StartFileTransport") {
        co_await handleCompanionRequest(HostCompanionTransport::File, std::move(payload), generation);
    } else if (type == u"StartDataTransport") {
        co_await handleCompanionRequest(HostCompanionTransport::Data, std::move(payload), generation);
    } else if (type == u"SdpAnswer") {
        co_await handleSdpAnswer(std::move(payload), generation);
    } else if (type == u"IceCandidate") {
        co_await handleIceCandidate(std::move(payload), generation);
    } else if (type == u"PeerDisconnected") {
        co_await handlePeerDisconnected(std::move(payload));
    } else if (type == u"SessionRouteReady") {
        const auto peer = viewerPayloadText(payload, u"peer_id");
        const auto session = viewerPayloadText(payload, u"session_id");
        // Both fields must be strings, and the pair must match a registered GameStream viewer;
        // otherwise a running grace timer is left alone.
        if (!peer || !session || !observeGameStreamViewerRouteReady(*peer, *session)) {
            qCWarning(hostServiceLog) << "Ignoring stale or malformed SessionRouteReady";
        }
    } else if (type == u"Error") {
        handleServerError(payload);
    }
}

QCoro::Task<> HostViewerService::handleCompanionRequest(HostCompanionTransport transport, QJsonObject payload,
                                                        std::int64_t generation) {
    const QString viewerId = payload.value(u"viewer_id").toString();
    // A companion transport needs an established viewer, so a request sent while the admission is
    // still pending is refused.
    if (!isEstablishedViewer(viewerId) || viewerPayloadText(payload, u"session_id") != sessionOf(viewerId)) {
        const auto refusal = transport == HostCompanionTransport::File
                                 ? QStringLiteral("Ignoring file transport request from non-active viewer")
                                 : QStringLiteral("Ignoring data transport request from non-active viewer");
        records_.refuse(viewerId, refusal, refusal + u' ' + viewerId);
        co_return;
    }
    co_await media_.startCompanion(transport, viewerId, generation);
}

QCoro::Task<> HostViewerService::handleSdpAnswer(QJsonObject payload, std::int64_t generation) {
    const auto sender = viewerPayloadText(payload, u"from_id");
    const QString viewer = sender.value_or(QString());
    const auto refuse = [&](const QString& refusal) { records_.refuse(viewer, refusal, refusal); };
    if (!sender || viewerPayloadText(payload, u"session_id") != sessionOf(*sender)) {
        refuse(QStringLiteral("Ignoring SDP answer from stale session"));
        co_return;
    }
    if (const auto companion = viewerCompanionNamed(payload)) {
        // A valid session is not enough: each companion connection has one owner, and another
        // admitted viewer must not answer in its place.
        if (media_.companionOwner(*companion) != sender) {
            refuse(*companion == HostCompanionTransport::File
                       ? QStringLiteral("Ignoring file answer from a non-owner viewer")
                       : QStringLiteral("Ignoring data answer from a non-owner viewer"));
            co_return;
        }
        co_await media_.applyCompanionAnswer(*companion, std::move(payload), generation);
        co_return;
    }
    if (webRtcViewerId_ != sender) {
        refuse(QStringLiteral("Ignoring WebRTC answer from a non-owner viewer"));
        co_return;
    }
    co_await media_.applyMainAnswer(std::move(payload), generation);
}

// Follows the same session and ownership checks as the SDP answer, but drops a candidate from a
// non-owner without a record.
QCoro::Task<> HostViewerService::handleIceCandidate(QJsonObject payload, std::int64_t generation) {
    const auto sender = viewerPayloadText(payload, u"from_id");
    if (!sender || viewerPayloadText(payload, u"session_id") != sessionOf(*sender)) {
        const QString refusal = QStringLiteral("Ignoring ICE candidate from stale session");
        records_.refuse(sender.value_or(QString()), refusal, refusal);
        co_return;
    }
    if (const auto companion = viewerCompanionNamed(payload)) {
        if (media_.companionOwner(*companion) == sender)
            co_await media_.addCompanionIceCandidate(*companion, std::move(payload), generation);
        co_return;
    }
    // Without a main peer connection there is nothing to add the candidate to; it is dropped, not
    // kept for later.
    if (webRtcViewerId_ == sender && media_.hasMainPeerConnection())
        co_await media_.addMainIceCandidate(std::move(payload), generation);
}

// Narrows the disconnect step by step: unknown viewer, missing or stale session, recoverable loss,
// and at last the real departure. If the viewer is now on S2, a disconnect for S1 is ignored. One
// without a session is accepted for the current session only if it carries no recovery metadata.
QCoro::Task<> HostViewerService::handlePeerDisconnected(QJsonObject payload) {
    const QString peer = payload.value(u"peer_id").toString();
    if (!isKnownViewer(peer)) {
        qCWarning(hostServiceLog).noquote() << QStringLiteral("Ignoring disconnect for non-active viewer ") + peer;
        co_return;
    }
    const auto session = viewerPayloadText(payload, u"session_id");
    const bool recoveryAware = peerDisconnectHasRecoveryMetadata(payload);
    const QString current = sessionOf(peer).value_or(QString());
    if (!session && recoveryAware) {
        qCWarning(hostServiceLog) << "Ignoring recovery-aware viewer disconnect without an epoch";
        co_return;
    }
    if (session && *session != current) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Ignoring stale viewer disconnect epoch %1 (active=%2)").arg(*session, current);
        co_return;
    }
    // A loss that is not terminal leaves the native stream running under a grace timer. Recovery
    // metadata selects the server-managed duration instead of the host's own.
    if (isGameStreamViewer(peer) && !peerDisconnectIsTerminal(payload) && !current.isEmpty()) {
        if (recoveryAware) {
            qCInfo(hostServiceLog).noquote()
                << QStringLiteral(
                       "Server is holding GameStream viewer %1 in signaling recovery; retaining native media")
                       .arg(peer);
        }
        startGameStreamViewerSignalingGrace(peer, current, recoveryAware);
        co_return;
    }
    // Only the viewer's signaling dropped: a WebRTC session that stands needs none, and its peer
    // connection and watchdog end it if the viewer is really gone.
    if (webRtcViewerId_ == peer && isEstablishedViewer(peer) && payload.value(u"recoverable") == QJsonValue(true) &&
        !peerDisconnectIsTerminal(payload)) {
        qCInfo(hostServiceLog).noquote()
            << QStringLiteral("Viewer %1 lost its signaling; its WebRTC session stays with its peer connection")
                   .arg(peer);
        co_return;
    }
    qCInfo(hostServiceLog).noquote() << QStringLiteral("Viewer %1 disconnected").arg(peer);
    // No expected session is passed: it was compared above, and nothing has suspended since.
    co_await handleViewerDisconnected(peer);
}

// Ends the signaling grace of a viewer whose route is back. Erasing the timer also voids an expiry
// already queued, which then finds no entry. False tells the caller that the message did not fit a
// current GameStream session.
bool HostViewerService::observeGameStreamViewerRouteReady(const QString& viewerId, const QString& sessionId) {
    if (!isGameStreamViewer(viewerId) || sessionOf(viewerId) != sessionId) return false;
    gameStreamGraceTimers_.erase(viewerId);
    qCInfo(hostServiceLog).noquote()
        << QStringLiteral("GameStream logical viewer route is ready (viewer=%1 session=%2)").arg(viewerId, sessionId);
    return true;
}

void HostViewerService::handleServerError(const QJsonObject& payload) {
    // The viewer sessions of this process share the signaling connection: an error that names a
    // request, a peer or a session answers that exchange, and it is host mode's only when it names
    // one of its viewers or their sessions.
    bool named = payload.value(u"request_id").isString();
    bool ours = false;
    // One match is enough: an unknown target_id beside a known viewer_id still makes the error
    // host mode's own. An error that names nothing is treated as concerning the whole connection.
    for (const QStringView key : {u"target_id", u"peer_id", u"viewer_id"}) {
        if (const auto peer = viewerPayloadText(payload, key)) {
            named = true;
            ours = ours || isKnownViewer(*peer);
        }
    }
    if (const auto session = viewerPayloadText(payload, u"session_id")) {
        named = true;
        ours =
            ours || std::ranges::any_of(viewerSessionIds_, [&](const auto& entry) { return entry.second == *session; });
    }
    const QString text = safeSignalingServerErrorMessage(payload.value(u"code").toString());
    if (named && !ours) {
        qCInfo(hostServiceLog).noquote()
            << QStringLiteral("Ignoring a signaling error of an exchange that host mode does not hold: ") + text;
        return;
    }
    qCCritical(hostServiceLog).noquote() << QStringLiteral("Server signaling error received: ") + text;
    // With viewers present the state is rebuilt from the registry, so a signaling error does not
    // replace a running session's status. The Error state is published only when there is no
    // viewer.
    if (hasAnyViewer()) {
        refreshHostViewerState();
        return;
    }
    publish({.status = HostStatus::Error, .errorMessage = text, .mode = HostMode::Local});
}

}  // namespace lumaris::app
