/*
 * Moves a direct connect attempt forward as signaling messages arrive. Registration triggers the
 * request, a successful DirectConnectResult fixes the accepted host and session, and the endpoint,
 * response or offer that follows leads to a GameStream start or a WebRTC completion. That accepted
 * pair is the shared state: responses, offers and notices are compared with it and dropped when
 * they name another peer or session. The endpoint and the result may come in either order, so the
 * endpoint is kept in `pendingEndpoint_` and the later of the two starts GameStream. A stale
 * attempt reacts to nothing but a DirectConnectResult.
 */
#include "connection/connection_log.hpp"
#include "connection/direct_connect_attempt.hpp"
#include "connection/direct_connect_error_match.hpp"
#include "core/json_number.hpp"
#include "signaling/session_unavailable_notice.hpp"
#include "signaling/signaling_payload_text.hpp"
#include "signaling/signaling_server_error.hpp"

// How an attempt reads the signaling messages while it listens: the service's and the host's
// replies to its request, and whatever else the host sends before the hand-over.
namespace lumaris::app {
namespace {

QString orNull(const std::optional<QString>& text) {
    return text.value_or(QStringLiteral("null"));
}

// Missing and JSON null both count as no id. An id of another type, such as a number, does not, so
// it cannot pass for an uncorrelated reply.
bool hasNoRequestId(const QJsonObject& payload) {
    const QJsonValue value = payload.value(u"request_id");
    return value.isUndefined() || value.isNull();
}

// A non-empty `session_id`.
std::optional<QString> sessionIdOf(const QJsonObject& payload) {
    auto session = payloadText(payload, u"session_id");
    if (session && session->isEmpty()) return std::nullopt;
    return session;
}

}  // namespace

void DirectConnectAttempt::onMessage(const SignalingMessage& message) {
    // Holds a reference until the method returns, so the attempt outlives a handler that causes
    // the last other reference to be dropped.
    const auto self = shared_from_this();
    qCDebug(connectionServiceLog).noquote() << QStringLiteral("Received message: ") + message.type;
    // Runs before `stale_` is read, so a change made by the cancellation already applies to this
    // message.
    if (!isCurrent()) cancelStaleAttempt();
    const QString& type = message.type;
    if (stale_) {
        if (type == u"DirectConnectResult") onStaleDirectConnectResult(message.payload);
        return;
    }
    if (type == u"Registered") {
        onRegistered();
    } else if (type == u"DirectConnectResult") {
        onDirectConnectResult(message.payload);
    } else if (type == u"GameStreamEndpoint") {
        onGameStreamEndpoint(message.payload);
    } else if (type == u"ConnectionResponse") {
        onConnectionResponse(message.payload);
    } else if (type == u"SdpOffer") {
        onSdpOffer(message);
    } else if (type == u"SessionUnavailable") {
        onSessionUnavailable(message.payload);
    } else if (type == u"Error") {
        onError(message.payload);
    }
}

// Unlike onError, this needs no correlation: a failure of the signaling stream itself ends the
// attempt, whichever reply it was waiting for.
void DirectConnectAttempt::onStreamError(const QString& error) {
    const auto self = shared_from_this();
    qCWarning(connectionServiceLog).noquote() << QStringLiteral("Signaling error: ") + error;
    endSubscription();
    fail(ConnectionError::failed(error));
}

// An equal id matches in either mode. A payload without an id passes only when the signaling
// service does not correlate authorization requests. With a request id of "a", a payload carrying
// "b" is refused in both modes, while one carrying null is refused only under correlation.
bool DirectConnectAttempt::belongsToRequest(const QJsonObject& payload) const {
    if (payloadText(payload, u"request_id") == requestId_) return true;
    return !services_.signaling.authorizationRequestCorrelation() && hasNoRequestId(payload);
}

QString DirectConnectAttempt::acceptedPairText() const {
    return orNull(acceptedHostClientId_) + u'/' + orNull(acceptedSessionId_);
}

void DirectConnectAttempt::onRegistered() {
    // A repeated Registered message must not send the request a second time.
    if (requestSent_) return;
    qCInfo(connectionServiceLog) << "Registered, sending DirectConnectRequest";
    sendRequest();
}

void DirectConnectAttempt::onDirectConnectResult(const QJsonObject& payload) {
    if (!belongsToRequest(payload)) {
        qCDebug(connectionServiceLog).noquote() << QStringLiteral("Ignoring DirectConnectResult for another request ") +
                                                       orNull(payloadText(payload, u"request_id"));
        return;
    }
    const auto host = payloadText(payload, u"host_client_id");
    // Success has to be the JSON value true: a missing field, the number 1 or the text "true" is
    // handled as a failure.
    if (payload.value(u"success") != QJsonValue(true) || !host || host->isEmpty()) {
        qCWarning(connectionServiceLog) << "DirectConnectResult reported failure";
        endSubscription();
        fail(ConnectionError::failed(QStringLiteral("Direct connection failed.")));
        return;
    }
    const auto session = sessionIdOf(payload);
    // The first success fixes the pair. An exact repeat returns early, so that `onHostResolved` is
    // not called again for it, and a differing one cannot replace the pair that later messages are
    // checked against.
    if (!acceptedHostClientId_) {
        acceptedHostClientId_ = host;
        acceptedSessionId_ = session;
    } else if (acceptedHostClientId_ == host && acceptedSessionId_ == session) {
        return;
    } else {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Ignoring conflicting duplicate DirectConnectResult %1/%2 (authorized %3)")
                   .arg(*host, orNull(session), acceptedPairText());
        return;
    }
    if (!isCurrent()) {
        cancelStaleAttempt();
        return;
    }
    if (options_.onHostResolved) options_.onHostResolved(*host);
    qCInfo(connectionServiceLog).noquote() << QStringLiteral("DirectConnectResult success; ") +
                                                  (gameStreamFirst_ ? QStringLiteral("waiting for GameStream endpoint")
                                                                    : QStringLiteral("waiting for WebRTC offer"));
    // Covers the endpoint that arrived before this result; it starts here only if it names the
    // host just accepted.
    if (gameStreamFirst_ && pendingEndpoint_ && pendingEndpoint_->hostClientId == *host) {
        startGameStream(*pendingEndpoint_);
    }
}

// A late grant to an attempt that was given up is retired at once, so that the host does not
// keep a session nobody will use.
void DirectConnectAttempt::onStaleDirectConnectResult(const QJsonObject& payload) {
    // Stricter than belongsToRequest: a reply without a request id is ignored even when the
    // service does not correlate, because acting on it could retire a session granted to another
    // request.
    if (payloadText(payload, u"request_id") != requestId_) return;
    const auto host = payloadText(payload, u"host_client_id");
    const auto session = sessionIdOf(payload);
    if (payload.value(u"success") == QJsonValue(true) && host && session) {
        // retireAcceptedPair takes no arguments, so the late grant goes into the members first.
        // Without both a host and a session there is nothing to retire, and only the subscription
        // ends.
        acceptedHostClientId_ = host;
        acceptedSessionId_ = session;
        retireAcceptedPair();
    } else {
        endSubscription();
    }
}

void DirectConnectAttempt::onGameStreamEndpoint(const QJsonObject& payload) {
    // The record carries a launch token and the certificate digest to expect, which an unprotected
    // channel could expose or alter, so it is not even parsed there.
    if (!services_.signaling.isTlsProtected()) return;
    const auto requestId = payloadText(payload, u"request_id");
    if (requestId && *requestId != requestId_) return;
    auto endpoint = parseDirectGameStreamEndpoint(services_.clock, payload);
    if (!endpoint) {
        if (!gameStreamFirst_) return;
        // For the log only: the expiry minus the current time, so a record that expired 5 seconds
        // ago shows -5000. This tells a clock or expiry problem from other malformed fields
        // without logging the payload, which may hold the launch token.
        const auto expiresAtMs = wholeJsonNumber(payload.value(u"expires_at_ms"));
        const QString delta = expiresAtMs ? QString::number(*expiresAtMs - services_.clock.now().toMSecsSinceEpoch())
                                          : QStringLiteral("null");
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Rejected malformed GameStream endpoint metadata (expiryDeltaMs=%1)").arg(delta);
        return;
    }
    if (!gameStreamFirst_) return;
    pendingEndpoint_ = std::move(endpoint);
    // If the result has not come yet, the endpoint stays pending and onDirectConnectResult picks
    // it up.
    if (acceptedHostClientId_) startGameStream(*pendingEndpoint_);
}

void DirectConnectAttempt::onConnectionResponse(const QJsonObject& payload) {
    if (!belongsToRequest(payload)) {
        qCDebug(connectionServiceLog) << "Ignoring ConnectionResponse for another direct request";
        return;
    }
    if (!acceptedHostClientId_ || !acceptedSessionId_) {
        qCDebug(connectionServiceLog) << "Ignoring ConnectionResponse before correlated direct-connect authorization";
        return;
    }
    const bool accepted = payload.value(u"accepted") == QJsonValue(true);
    // The host id may be missing and then defaults to the accepted host. The session id may not:
    // `acceptedSessionId_` holds a value here, so an absent one compares unequal and returns. That
    // is why `session` can be dereferenced further down.
    const QString host = payloadText(payload, u"host_id").value_or(*acceptedHostClientId_);
    const auto session = payloadText(payload, u"session_id");
    if (host != *acceptedHostClientId_ || session != acceptedSessionId_) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Ignoring ConnectionResponse for another peer or epoch %1/%2 (expected %3)")
                   .arg(host, orNull(session), acceptedPairText());
        return;
    }
    // An obsolete attempt must not reach the callbacks below. If the host accepted, its session is
    // retired; if it refused, there is no session to give back and the subscription just ends.
    if (!isCurrent()) {
        stale_ = true;
        if (accepted) {
            retireAcceptedPair();
        } else {
            endSubscription();
        }
        cancelStaleAttempt();
        return;
    }
    if (!accepted) {
        endSubscription();
        fail(ConnectionError::refused(QStringLiteral("Connection rejected by the host.")));
        return;
    }
    if (options_.onAuthorizationAccepted) options_.onAuthorizationAccepted(host, *session);
    if (!gameStreamFirst_) {
        qCInfo(connectionServiceLog) << "Connection accepted; waiting for host SDP offer";
        // The host makes its offer from now on: the viewer's peer is made meanwhile, so that
        // neither side's set-up waits for the other's.
        if (!options_.reuseExistingWebRtcSession && !completed()) completeWithWebRtcFallback(host, std::nullopt, false);
    } else if (!gameStreamStarted_) {
        // This response settles a GameStream attempt that has not started: a stored endpoint is
        // used now, and without one the attempt falls back to WebRTC and passes the reason along.
        if (pendingEndpoint_) {
            startGameStream(*pendingEndpoint_);
        } else {
            completeWithWebRtcFallback(host, QStringLiteral("GameStream endpoint was missing or invalid"), true);
        }
    }
}

void DirectConnectAttempt::onSdpOffer(const SignalingMessage& message) {
    const auto from = payloadText(message.payload, u"from_id");
    const auto session = payloadText(message.payload, u"session_id");
    qCInfo(connectionServiceLog).noquote() << QStringLiteral("Received SDP offer from host: ") + orNull(from);
    if (!acceptedHostClientId_ || !acceptedSessionId_) {
        qCDebug(connectionServiceLog) << "Ignoring SDP offer before correlated direct-connect authorization";
        return;
    }
    // Both accepted values are present here, so an offer lacking either field compares unequal and
    // is dropped; `from` can therefore be dereferenced below.
    if (from != acceptedHostClientId_ || session != acceptedSessionId_) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Ignoring SDP offer for another peer or epoch %1/%2 (expected %3)")
                   .arg(orNull(from), orNull(session), acceptedPairText());
        return;
    }
    // Done before the decision below, so an offer that arrives while GameStream is still awaited
    // is re-cached too, although the method then returns without completing.
    if (!options_.reuseExistingWebRtcSession) services_.signaling.recacheSdpOffer(message);
    const bool gameStreamUnderWay = pendingEndpoint_.has_value() || gameStreamStarted_;
    // The offer waits only while GameStream is preferred, not abandoned and still without an
    // endpoint. Otherwise, also when an endpoint is pending or a start has begun, an attempt that
    // is not yet completed ends on WebRTC.
    if (gameStreamFirst_ && !gameStreamAbandoned_ && !gameStreamUnderWay) return;
    if (!completed()) completeWithWebRtcFallback(*from, std::nullopt, false);
}

void DirectConnectAttempt::onSessionUnavailable(const QJsonObject& payload) {
    const auto notice = parseSessionUnavailableNotice(payload);
    // A notice counts only between authorization and completion: earlier there is no pair to match
    // it with, and later the attempt has already handed over its outcome.
    const bool applies = !completed() && acceptedHostClientId_ && acceptedSessionId_ &&
                         sessionUnavailableAppliesToPeer(notice, *acceptedHostClientId_, *acceptedSessionId_);
    const QString peer = orNull(payloadText(payload, u"peer_id"));
    if (!applies) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Ignoring malformed or non-session SessionUnavailable notice from %1 (authorized %2)")
                   .arg(peer, orNull(acceptedHostClientId_));
        return;
    }
    qCWarning(connectionServiceLog).noquote()
        << QStringLiteral("Authorized host %1 cannot start this session: %2").arg(peer, notice->reason);
    endSubscription();
    fail(ConnectionError::state(notice->actionableMessage()));
}

void DirectConnectAttempt::onError(const QJsonObject& payload) {
    if (!directConnectErrorMatchesAttempt(payload, acceptedHostClientId_, requestId_, acceptedSessionId_)) {
        qCDebug(connectionServiceLog) << "Ignoring uncorrelated signaling error during direct connect";
        return;
    }
    // The text is built from the error code alone, so free text in the server's payload reaches
    // neither the log nor the caller.
    const QString text = safeSignalingServerErrorMessage(payloadText(payload, u"code"));
    qCCritical(connectionServiceLog).noquote() << QStringLiteral("Server signaling error received: ") + text;
    endSubscription();
    fail(ConnectionError::failed(text));
}

}  // namespace lumaris::app
