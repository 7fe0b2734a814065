/*
 * Queues the session's signaling messages and routes them to the main connection, the file
 * transport or the clipboard companion. enqueueSignalingMessage links each message to the one
 * before through an event, runQueuedMessage waits for its turn, and handleSignalingMessage picks
 * the handler by type. Handlers compare sender, session and generation with binding_ before
 * acting, so messages from an earlier host session are dropped. Disconnects may lead to a
 * reconnect through onConnectionDropped, while a matching unavailable notice ends the session's
 * recovery.
 */
#include "core/task_start.hpp"

#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/signaling_error_correlation.hpp"
#include "signaling/peer_disconnect_notice.hpp"
#include "signaling/session_unavailable_notice.hpp"
#include "signaling/signaling_payload_text.hpp"
#include "signaling/signaling_server_error.hpp"

// The signaling messages addressed to the session, handled one at a time in arrival order.
namespace lumaris::app {
namespace {

QString orNone(const std::optional<QString>& value) {
    return value.value_or(QStringLiteral("none"));
}

// A line index that is not a JSON number becomes nullopt, which keeps a missing index distinct
// from index 0.
RemoteIceCandidate candidateOf(const QJsonObject& payload) {
    const QJsonValue index = payload.value(u"sdp_m_line_index");
    return {.candidate = payload.value(u"candidate").toString(),
            .sdpMid = payloadText(payload, u"sdp_mid"),
            .sdpMLineIndex = index.isDouble() ? std::optional(index.toInt()) : std::nullopt};
}

}  // namespace

void RemoteSessionNotifier::enqueueSignalingMessage(const SignalingMessage& message, std::int64_t generation) {
    if (sessionWorkBlocked() || lifecycle_.isClosed() || lifecycle_.generation() != generation) return;
    // Swaps in a new tail and keeps the old one to wait on. With messages A and B, A's event is
    // the tail when B arrives, so B waits until A sets it. signalingTail_ must never be null here,
    // because the old tail is awaited without a check.
    auto previous = std::exchange(signalingTail_, std::make_shared<AsyncEvent>());
    tracker_.track(runQueuedMessage(std::move(previous), signalingTail_, message, generation));
}

// Arguments are owned by the coroutine, since the caller returns long before the message's turn
// may come.
QCoro::Task<> RemoteSessionNotifier::runQueuedMessage(std::shared_ptr<AsyncEvent> previous,
                                                      std::shared_ptr<AsyncEvent> done, SignalingMessage message,
                                                      std::int64_t generation) {
    const Lifetime lifetime = lifetime_;
    co_await previous->wait();
    // The generation may have moved on during the wait; a stale message is skipped but still
    // releases its successor.
    if (!lifetime.expired() && !disposed_ && lifecycle_.generation() == generation) {
        try {
            co_await handleSignalingMessage(std::move(message), generation);
        } catch (...) {
            // The exception stops here, because letting it out would skip done->set() and leave
            // all later messages waiting.
            qCCritical(remoteSessionLog).noquote()
                << QStringLiteral("Queued signaling message failed: ") + describeFailure(std::current_exception());
        }
    }
    // Touches no member, so it can run even after the session has been destroyed.
    done->set();
}

// Takes the message by value, which keeps the payload reference valid while an offer handler is
// suspended. Types not listed are logged and otherwise ignored.
QCoro::Task<> RemoteSessionNotifier::handleSignalingMessage(SignalingMessage message, std::int64_t generation) {
    if (disposed_ || lifecycle_.isClosed() || lifecycle_.generation() != generation) co_return;
    qCDebug(remoteSessionLog).noquote() << QStringLiteral("Received message: ") + message.type;
    const QJsonObject& payload = message.payload;
    if (message.type == u"ConnectionResponse") {
        handleConnectionResponse(payload, generation);
    } else if (message.type == u"SdpOffer") {
        co_await handleSdpOfferMessage(payload, generation);
    } else if (message.type == u"IceCandidate") {
        handleIceCandidateMessage(payload, generation);
    } else if (message.type == u"PeerDisconnected") {
        handlePeerDisconnected(payload, generation);
    } else if (message.type == u"SessionRouteReady") {
        handleSessionRouteReady(payload, generation);
    } else if (message.type == u"SessionUnavailable") {
        handleSessionUnavailable(payload, generation);
    } else if (message.type == u"Error") {
        handleSignalingError(payload);
    }
}

void RemoteSessionNotifier::handleConnectionResponse(const QJsonObject& payload, std::int64_t generation) {
    const auto host = payloadText(payload, u"host_id");
    const auto session = payloadText(payload, u"session_id");
    // Only a JSON true counts as acceptance; the number 1 or the string "true" does not.
    if (payload.value(u"accepted") != QJsonValue(true) || !host || !session) return;
    // Read before bindSession changes it. A repeated response for the same session then leaves the
    // companion's attempt count alone, while a first or different session resets it.
    const auto previous = binding_.sessionId();
    if (binding_.bindSession(*host, *session, generation) && companionMode_ && previous != session)
        resetCompanionAttemptsForFreshSession();
}

// The connection id selects the transport: "file", "data", or none for the main connection. The
// queue waits while the chosen handler is awaited, so candidates that arrive after an offer are
// handled after it.
QCoro::Task<> RemoteSessionNotifier::handleSdpOfferMessage(const QJsonObject& payload, std::int64_t generation) {
    const QString sdp = payload.value(u"sdp").toString();
    const auto sender = payloadText(payload, u"from_id");
    const auto session = payloadText(payload, u"session_id");
    const auto connection = payloadText(payload, u"connection_id");
    // The branches below dereference sender and session once this is true, so a match must imply
    // that both are present.
    const bool matches = binding_.matchesSession(sender, session, generation);
    if (connection == u"file") {
        if (!matches) {
            qCWarning(remoteSessionLog).noquote()
                << QStringLiteral("Dropped file-transport offer from non-session peer ") + orNone(sender);
            co_return;
        }
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Received isolated file-transport SDP offer from ") + *sender;
        co_await handleFileOffer(sdp, *sender, *session, generation);
        co_return;
    }
    if (connection == u"data") {
        if (!matches) {
            qCWarning(remoteSessionLog).noquote()
                << QStringLiteral("Dropped companion-transport offer from non-session peer ") + orNone(sender);
            co_return;
        }
        qCInfo(remoteSessionLog).noquote() << QStringLiteral("Received clipboard companion SDP offer from ") + *sender;
        co_await handleDataOffer(sdp, *sender, *session, generation);
        co_return;
    }
    // An id that is still present here is neither "file" nor "data", and is ignored without a log
    // entry, as is a main offer when there is no peer.
    if (connection || !peer_) co_return;
    if (!matches) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Dropped main offer from stale/non-session peer %1 (active=%2)")
                   .arg(orNone(sender), orNone(binding_.sessionId()));
        co_return;
    }
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Received SDP offer from ") + *sender;
    co_await handleOffer(sdp, *sender, *session, generation);
}

// Routes candidates by connection id just as offers are routed, but finishes without suspending.
void RemoteSessionNotifier::handleIceCandidateMessage(const QJsonObject& payload, std::int64_t generation) {
    static const QString kReceived = QStringLiteral("Received IceCandidate message from signaling");
    record(kReceived, kReceived, QtWarningMsg);
    // Requires a string but not a filled one, so an empty candidate is passed on.
    if (!payload.value(u"candidate").isString()) return;
    const auto sender = payloadText(payload, u"from_id");
    const auto session = payloadText(payload, u"session_id");
    const auto connection = payloadText(payload, u"connection_id");
    const bool matches = binding_.matchesSession(sender, session, generation);
    if (connection == u"file") {
        if (!matches) {
            static const QString kKind = QStringLiteral("Dropped file ICE candidate from non-session peer");
            // The first argument stays the same for every sender; the second adds the sender's id
            // to it.
            refuse(kKind, kKind + u' ' + orNone(sender));
            return;
        }
        handleFileIceCandidate(candidateOf(payload), generation);
        return;
    }
    if (connection == u"data") {
        if (!matches) {
            static const QString kKind = QStringLiteral("Dropped companion ICE candidate from non-session peer");
            refuse(kKind, kKind + u' ' + orNone(sender));
            return;
        }
        handleDataIceCandidate(candidateOf(payload), generation);
        return;
    }
    if (connection) return;
    // Tested before the session match, so without a peer the refusal gives that reason even for a
    // stale sender.
    if (!peer_) {
        refuse(QStringLiteral("Queueing ICE candidate (peer connection not ready)"));
        return;
    }
    if (!matches) {
        refuse(QStringLiteral("Dropped main ICE candidate from stale/non-session peer"),
               QStringLiteral("Dropped main ICE candidate from stale/non-session peer %1 (active=%2)")
                   .arg(orNone(sender), orNone(binding_.sessionId())));
        return;
    }
    handleIceCandidate(candidateOf(payload), generation);
}

// Filters in stages: host and generation, then whether a session is bound, then the session id.
// What remains is offered to the connection manager and otherwise handled as a dropped connection.
void RemoteSessionNotifier::handlePeerDisconnected(const QJsonObject& payload, std::int64_t generation) {
    const auto peer = payloadText(payload, u"peer_id");
    const auto session = payloadText(payload, u"session_id");
    const auto bound = boundSessionId();
    if (!binding_.matches(peer, generation)) {
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Ignoring disconnect from stale/non-session peer %1 (active=%2)")
                   .arg(orNone(peer), orNone(bound));
        return;
    }
    if (!bound) {
        // While authorization is pending and no session is bound, the event cannot be tied to the
        // new session, so it must not trigger another recovery.
        if (pendingAuthorization_) {
            qCDebug(remoteSessionLog) << "Ignoring terminal event before fresh epoch acceptance";
            return;
        }
        qCInfo(remoteSessionLog) << "Host disconnected";
        onConnectionDropped(generation);
        return;
    }
    // Without recovery metadata a missing session id is tolerated, and the message goes on as a
    // plain disconnect.
    if (!session && peerDisconnectHasRecoveryMetadata(payload)) {
        qCWarning(remoteSessionLog) << "Ignoring recovery-aware disconnect without a session epoch";
        return;
    }
    // If s2 is bound, a late disconnect for s1 stops here and leaves the running session alone.
    if (session && *session != *bound) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Ignoring stale host disconnect epoch %1 (active=%2)").arg(*session, *bound);
        return;
    }
    const bool terminal = peerDisconnectIsTerminal(payload);
    // A true result means the manager handles the disconnect, so onConnectionDropped must not be
    // called as well.
    const bool takenOver = services_.connectionManager.beginGameStreamSignalingRecovery(
        *peer, *bound,
        {.reconnectAfterTerminal = peerDisconnectShouldAttemptFreshGameStream(payload),
         .serverManagedGrace = peerDisconnectHasRecoveryMetadata(payload),
         .terminal = terminal});
    if (takenOver) {
        qCInfo(remoteSessionLog) << (terminal ? "Terminal GameStream peer disconnect; retiring media"
                                              : "GameStream signaling disconnected; live UDP media kept during "
                                                "authenticated rebound grace");
        return;
    }
    qCInfo(remoteSessionLog) << "Host disconnected";
    onConnectionDropped(generation);
}

void RemoteSessionNotifier::handleSessionRouteReady(const QJsonObject& payload, std::int64_t generation) {
    const auto peer = payloadText(payload, u"peer_id");
    const auto session = payloadText(payload, u"session_id");
    // A match is also what permits dereferencing both ids in the call below.
    if (!binding_.matchesSession(peer, session, generation)) {
        qCWarning(remoteSessionLog) << "Ignoring stale or malformed SessionRouteReady";
        return;
    }
    services_.connectionManager.observeGameStreamSessionRouteReady(*peer, *session);
}

// Ends the session with the notice's own message and, unlike a disconnect, starts no recovery.
void RemoteSessionNotifier::handleSessionUnavailable(const QJsonObject& payload, std::int64_t generation) {
    const auto notice = parseSessionUnavailableNotice(payload);
    const auto host = boundHostId();
    const auto session = boundSessionId();
    // Evaluated left to right, so host and session are dereferenced only when present. The notice
    // is dereferenced after this check, so it must not apply when parsing yielded nothing.
    const bool applies = lifecycle_.generation() == generation && host && session &&
                         sessionUnavailableAppliesToPeer(notice, *host, *session);
    if (!applies) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Ignoring malformed or stale SessionUnavailable notice (peer=%1, active=%2)")
                   .arg(orNone(payloadText(payload, u"peer_id")), orNone(host));
        return;
    }
    qCWarning(remoteSessionLog).noquote() << QStringLiteral("Host %1 ended this session: %2; retryAfter=%3ms")
                                                 .arg(notice->peerId, notice->reason)
                                                 .arg(notice->retryAfter.count());
    (void)lifecycle_.beginGeneration();
    // The generation was advanced first, which makes messages still queued for the old one fail
    // their check in runQueuedMessage. Clearing the recovery then removes any waiting attempt
    // before Error is published.
    finishReconnect();
    stopTransportPolling();
    updateState({.status = SessionStatus::Error, .errorMessage = notice->actionableMessage()});
    const QString timedOut = QStringLiteral("Session-unavailable cleanup timed out");
    // Tracked and not awaited, so the error state is visible before cleanup ends and the message
    // queue is not held up by it.
    tracker_.track(cleanupWithin(kCleanupLimit, timedOut));
}

// Has no generation to compare, so it relies on the bound host and session ids to tell whether an
// error belongs here. Errors of a side transport are separated first and leave the main session's
// state untouched.
void RemoteSessionNotifier::handleSignalingError(const QJsonObject& payload) {
    const auto text = payloadText(payload, u"message");
    if (const auto side = sideTransportForSignalingError(text)) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Side-transport signaling error (%1), contained").arg(*side);
        // A file error just marks that transport inactive, whereas the other side clears its
        // pending request and old timer before scheduling a retry.
        if (*side == u"file") {
            file_.active = false;
        } else {
            companion_.requestPending = false;
            companion_.retryTimer.reset();
            scheduleCompanionRetry();
        }
        return;
    }
    if (!freshWebRtcSignalingErrorIsCorrelated(payload, boundHostId(), boundSessionId())) {
        qCDebug(remoteSessionLog) << "Ignoring uncorrelated signaling error for this remote session";
        return;
    }
    // The displayed text is derived from the error code; the server's own message is used only to
    // recognise side transports.
    const QString safe = safeSignalingServerErrorMessage(payloadText(payload, u"code"));
    qCCritical(remoteSessionLog).noquote() << QStringLiteral("Server signaling error received: ") + safe;
    updateState({.status = SessionStatus::Error, .errorMessage = safe});
}

}  // namespace lumaris::app
