/*
 * Sorts the decoded text frames of the current socket by type: some are consumed, some update the
 * client's state and are passed on, and the rest are passed on as they are. `onFrame` filters and
 * decodes, `dispatch` picks the handler, and `messageReceived` is the way out to the listeners.
 * The handlers share the accepted and held sessions, the two message caches, the queue of session
 * ends and the gate a host registration waits on. Bookkeeping runs before the signal is emitted,
 * so a listener that queries the client finds state that already reflects the message.
 */
#include <QMetaMethod>
#include <QUrl>

#include "signaling/device_identity.hpp"
#include "signaling/peer_disconnect_notice.hpp"
#include "signaling/session_unavailable_notice.hpp"
#include "signaling/signaling_log.hpp"
#include "signaling/signaling_server_error.hpp"
#include "signaling/signaling_service.hpp"

// What the signaling client does with each message it receives: the messages it consumes, the
// bookkeeping it keeps from others, and the hand-over of the rest to the listeners.
namespace lumaris::app {
namespace {

// Keeps an absent or non-string value (nullopt) apart from an empty string, which is returned as
// present; callers that cannot use an empty id check for it themselves.
std::optional<QString> textField(const QJsonObject& payload, QStringView key) {
    const QJsonValue value = payload.value(key);
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

}  // namespace

void SignalingService::onFrame(std::int64_t generation, const std::optional<QString>& frame) {
    // A frame can still arrive from a socket that has been replaced: with `generation_` at 5, one
    // tagged 4 is dropped here, before it can change state that belongs to the new connection.
    if (disposed_ || generation != generation_) return;
    // A missing frame takes the same path as one that fails to decode: it is logged and dropped,
    // and the connection stays up.
    auto message = frame ? decodeSignalingFrame(*frame) : std::unexpected(safeSignalingParseFailureDiagnostic({}));
    if (!message) {
        qCWarning(signalingServiceLog).noquote() << message.error();
        return;
    }
    printSignalingLine(QStringLiteral("Received message: ") + message->type);
    qCDebug(signalingServiceLog).noquote() << QStringLiteral("Received message: ") + message->type;
    dispatch(generation, *message);
}

// Branches that return consume the message. The others fall through to `forward` once their
// bookkeeping is done, and so does a type not listed here. `Registered` returns because its
// handler emits the message itself, after the registration has been committed.
void SignalingService::dispatch(std::int64_t generation, const SignalingMessage& message) {
    const QString& type = message.type;
    if (type == u"PeerDisconnected") {
        observePeerDisconnected(message.payload);
    } else if (type == u"SessionRouteReady") {
        observeSessionRouteReady(message.payload);
    } else if (type == u"Registered") {
        handleRegistered(generation, message);
        return;
    } else if (type == u"ConnectionResponse") {
        observeAcceptedConnectionResponse(message.payload);
    } else if (type == u"SessionEnded") {
        observeSessionEnded(message.payload);
    } else if (type == u"Pong") {
        return;
    } else if (type == u"RequestLogs") {
        handleRequestLogs(message.payload);
        return;
    } else if (type == u"SdpOffer" || type == u"IceCandidate") {
        // Caching does not replace forwarding: a held message is stored and still reaches the
        // current listeners, so whoever takes the cache later may see a message that was already
        // delivered live.
        if (!hasMessageListeners() || isHeldForSession(message.payload)) {
            const bool offer = type == u"SdpOffer";
            QList<SignalingMessage>& cache = offer ? offerCache_ : candidateCache_;
            cacheBoundedSignalingMessage(cache, message, offer ? kOfferCacheLimit : kCandidateCacheLimit);
            printSignalingLine(QStringLiteral("Cached %1 (total: %2)").arg(type).arg(cache.size()));
        }
    } else if (type == u"GameStreamControlResponse") {
        handleGameStreamControlResponse(message.payload);
        return;
    } else if (type == u"Error") {
        handleError(message);
        return;
    }
    forward(message);
}

void SignalingService::forward(const SignalingMessage& message) {
    printSignalingLine(QStringLiteral("Adding message to controller: ") + message.type);
    Q_EMIT messageReceived(message);
}

// Counts any connection to the signal, including a listener with no interest in offers or
// candidates. That is why a session can also be held explicitly.
bool SignalingService::hasMessageListeners() const {
    return isSignalConnected(QMetaMethod::fromSignal(&SignalingService::messageReceived));
}

bool SignalingService::isHeldForSession(const QJsonObject& payload) const {
    // A payload with a `connection_id` belongs to an additional connection of the session, and a
    // hold covers the main one alone.
    if (heldSessions_.isEmpty() || payload.contains(u"connection_id")) return false;
    const auto from = textField(payload, u"from_id");
    const auto session = textField(payload, u"session_id");
    return from && session && heldSessions_.contains(endSessionKey(*from, *session));
}

void SignalingService::handleRegistered(std::int64_t generation, const SignalingMessage& message) {
    // An answer that arrives during recovery belongs to the identity being given up; committing it
    // would store and publish that identity again.
    if (identityRecovery_) {
        qCWarning(signalingServiceLog) << "Dropped stale registration ACK during device identity recovery";
        return;
    }
    // Matches the JSON value true and nothing else, so a missing field, 1 or the string "true"
    // turns the feature off, even if an earlier answer had turned it on.
    authorizationRequestCorrelation_ = message.payload.value(u"authorization_request_correlation") == QJsonValue(true);
    const auto clientId = acceptedSignalingRegistrationClientId(message.payload);
    if (!clientId) {
        qCWarning(signalingServiceLog) << "Dropped malformed Registered message without client_id";
        return;
    }
    publishRegisteredAfterDurableIdentity(generation, message, *clientId);
}

// A host counts as registered only once the canonical device id that the service assigned is
// stored, so that the next start presents the same identity.
void SignalingService::publishRegisteredAfterDurableIdentity(std::int64_t generation, const SignalingMessage& message,
                                                             const QString& clientId) {
    // The remembered registration decides whether this answer is for a host, not the payload. A
    // viewer's answer skips the gate and stores no device id.
    const bool host = remembersHostRegistration();
    HostRegistrationAckWait acknowledged;
    if (host) {
        acknowledged = ackGate_.acceptAfterPersistence(
            acceptedSignalingRegistrationDeviceId(message.payload),
            [this](const QString& deviceId) { return persistCanonicalDeviceId(store_, deviceId); });
        if (!acknowledged) {
            qCWarning(signalingServiceLog) << "Host registration was not committed because its canonical UID was "
                                              "missing or could not be persisted";
            return;
        }
    }
    // The answer must come from the live socket, and the registration must have been sent on that
    // same socket. With `generation` 7 and `registrationGeneration_` 6, nothing is published.
    const bool current =
        !disposed_ && !identityRecovery_ && generation == generation_ && registrationGeneration_ == generation;
    if (current) {
        clientId_ = clientId;
        registeredDeviceId_ = acceptedSignalingRegistrationDeviceId(message.payload);
        // Session ends queued while no registration was committed can go out now, ahead of
        // whatever the listeners send in reaction to the message.
        flushQueuedEndSessions();
        // The attempt count is not cleared at once: a service that accepts registrations and soon
        // drops the socket would otherwise be retried at the shortest delay every time.
        stabilityTimer_ = clock_.startTimer(kStableRegistration, [this] { reconnectAttempt_ = 0; });
        printSignalingLine(QStringLiteral("Registered with client ID: ") + clientId);
        qCInfo(signalingServiceLog).noquote() << QStringLiteral("Registered with client ID: ") + clientId;
        Q_EMIT messageReceived(message);
        // A listener may have closed or replaced the connection while the signal was emitted, so
        // the generation is compared again. `committedGeneration_` limits the hook to one call per
        // connection, even if a second `Registered` arrives on it.
        if (host && committedGeneration_ != generation && generation == generation_) {
            // Set before the call, so a hook that throws is not run again for this connection.
            committedGeneration_ = generation;
            if (committedListener_) {
                // An exception must not escape here: the caller waiting for the registration is
                // settled further down and would be left waiting.
                try {
                    committedListener_();
                } catch (const std::exception& failure) {
                    qCWarning(signalingServiceLog).noquote()
                        << QStringLiteral("Host registration committed listener failed: ") +
                               QString::fromUtf8(failure.what());
                }
            }
        }
    }
    // The registration's caller resumes only after the registration is published.
    if (acknowledged) acknowledged->settle({});
}

// Order matters. An identity conflict starts recovery and leaves the waiting registration
// unrejected here; any other error rejects it, before the logout check, so its caller also gets an
// answer when the token is refused. Errors that lead to neither recovery nor logout reach the
// listeners.
void SignalingService::handleError(const SignalingMessage& message) {
    const auto code = textField(message.payload, u"code");
    const auto text = textField(message.payload, u"message");
    // Built from the code alone, so the service's free text stays out of this log line and out of
    // the rejection.
    const QString safe = safeSignalingServerErrorMessage(code);
    qCWarning(signalingServiceLog).noquote() << QStringLiteral("Server signaling error received: ") + safe;
    if (isDeviceIdentityConflictError(code)) {
        beginDeviceIdentityConflictRecovery();
        return;
    }
    ackGate_.reject(SignalingError::state(QStringLiteral("Host registration rejected: ") + safe));
    if (isExplicitSignalingAuthenticationError(code, text)) {
        qCWarning(signalingServiceLog) << "Token expired or invalid, forcing logout";
        forceLogout();
        return;
    }
    forward(message);
}

// The upload carries a bearer token of the service's, so it goes only to the service itself, over TLS.
void SignalingService::handleRequestLogs(const QJsonObject& payload) {
    const auto requestId = textField(payload, u"request_id");
    const auto uploadUrl = textField(payload, u"upload_url");
    const auto uploadToken = textField(payload, u"upload_token");
    if (!requestId || !uploadUrl || !uploadToken) return;
    const QUrl target(*uploadUrl);
    const QString serviceHost = QUrl(serverUrl_).host();
    // Whole hosts are compared, so a subdomain of the service is refused too. The check for an
    // empty service host keeps a server URL without a host from matching an upload URL that has
    // none either.
    if (!target.isValid() || target.scheme() != u"https" || serviceHost.isEmpty() ||
        target.host().compare(serviceHost, Qt::CaseInsensitive) != 0) {
        qCWarning(signalingServiceLog).noquote()
            << QStringLiteral("Refused diagnostic log upload to an address outside the service: ") + target.host();
        return;
    }
    log_.uploadDiagnostics(*uploadUrl, *uploadToken, *requestId);
}

void SignalingService::handleGameStreamControlResponse(const QJsonObject& payload) {
    const auto response = parseGameStreamControlResponse(payload);
    if (!response) {
        qCWarning(signalingServiceLog) << "Dropped malformed GameStream control response";
        return;
    }
    // The response must match a request still pending, from the host it was sent to. One that
    // comes after its request has ended finds no match and is dropped, not forwarded.
    if (!correlator_.complete(*response)) {
        qCWarning(signalingServiceLog).noquote()
            << QStringLiteral("Dropped unsolicited or source-mismatched GameStream control response %1 from %2")
                   .arg(response->requestId, response->fromId);
    }
}

// A refusal leaves an earlier accepted session of the host in place. An acceptance without a
// session id forgets it, so that `acceptedSessionIdFor` does not return the old id for the new
// connection.
void SignalingService::observeAcceptedConnectionResponse(const QJsonObject& payload) {
    const auto hostId = textField(payload, u"host_id");
    if (payload.value(u"accepted") != QJsonValue(true) || !hostId || hostId->isEmpty()) return;
    const auto sessionId = textField(payload, u"session_id");
    if (sessionId && !sessionId->isEmpty()) {
        acceptedSessions_.accept(*hostId, *sessionId);
    } else {
        acceptedSessions_.forget(*hostId);
    }
}

void SignalingService::observePeerDisconnected(const QJsonObject& payload) {
    const auto peerId = textField(payload, u"peer_id");
    const auto sessionId = textField(payload, u"session_id");
    if (!peerId || !sessionId) return;
    if (!peerDisconnectIsTerminal(payload)) {
        // The session is kept, marked with the time of the loss, because the peer may return
        // within the recovery window. The steady clock keeps changes of the system time from
        // stretching or shortening it.
        acceptedSessions_.markSignalingLost(*peerId, *sessionId, clock_.steadyNow());
        return;
    }
    heldSessions_.remove(endSessionKey(*peerId, *sessionId));
    acceptedSessions_.forgetSession(*peerId, *sessionId);
}

// Ends the loss that `observePeerDisconnected` may have noted for the session.
void SignalingService::observeSessionRouteReady(const QJsonObject& payload) {
    const auto peerId = textField(payload, u"peer_id");
    const auto sessionId = textField(payload, u"session_id");
    if (peerId && sessionId) acceptedSessions_.markRouteReady(*peerId, *sessionId);
}

// The service's confirmation that a session is over, whichever side ended it. Removing the queued
// end stops it from being sent again after the next registration, and the waiters of
// `endSessionAndWait` are settled last, when no trace of the session is left.
void SignalingService::observeSessionEnded(const QJsonObject& payload) {
    const auto peerId = textField(payload, u"peer_id");
    const auto sessionId = textField(payload, u"session_id");
    if (!peerId || !sessionId) return;
    const QString key = endSessionKey(*peerId, *sessionId);
    endSessions_.remove(key);
    heldSessions_.remove(key);
    acceptedSessions_.forgetSession(*peerId, *sessionId);
    settleTeardownWaiters(key, Outcome{});
}

}  // namespace lumaris::app
