/*
 * Takes an accepted attempt from the host's endpoint to its result. The endpoint is checked
 * against the accepted host, request and session, then goes to the launch-grant callback or to
 * route selection; if no route is selected, the WebRTC fallback takes over where it is allowed.
 * Each wait may outlast the attempt, so both coroutines hold a pointer to it and check its state
 * again afterwards. The started flags let each path begin only once.
 */
#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_recovery_rules.hpp"
#include "connection/direct_connect_attempt.hpp"
#include "connection/gamestream_route_selection.hpp"
#include "core/task_start.hpp"
#include "signaling/signaling_peer_messages.hpp"

// How an authorised attempt ends: handed to GameStream route selection, or to the WebRTC path.
namespace lumaris::app {

QCoro::Task<> DirectConnectAttempt::startGameStream(DirectGameStreamEndpoint endpoint) {
    const auto self = shared_from_this();
    if (gameStreamStarted_ || completed() || stale_) co_return;
    if (!isCurrent()) {
        cancelStaleAttempt();
        co_return;
    }
    const auto expected = [](const std::optional<QString>& text) { return text.value_or(QStringLiteral("null")); };
    // Before a host has been accepted the expected id is empty, so every endpoint is ignored.
    // Ignoring returns without settling: the attempt keeps listening for the right endpoint until
    // its deadline.
    if (endpoint.hostClientId != acceptedHostClientId_) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Ignoring GameStream endpoint for unexpected host %1 (expected %2)")
                   .arg(endpoint.hostClientId, expected(acceptedHostClientId_));
        co_return;
    }
    if (endpoint.requestId && *endpoint.requestId != requestId_) {
        qCWarning(connectionServiceLog) << "Ignoring GameStream endpoint for another request";
        co_return;
    }
    // An endpoint without a session id passes here, and one without a request id passes above;
    // only recovery insists on the session id, in the next check.
    if (endpoint.sessionId && endpoint.sessionId != acceptedSessionId_) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("Ignoring GameStream endpoint for another accepted epoch %1 (expected %2)")
                   .arg(*endpoint.sessionId, expected(acceptedSessionId_));
        co_return;
    }
    if (options_.gameStreamRecoveryOnly && !endpoint.sessionId) {
        qCWarning(connectionServiceLog) << "Recovery rejected an uncorrelated legacy GameStream endpoint";
        co_return;
    }
    if (!viewerClientId_) {
        endSubscription();
        fail(ConnectionError::state(QStringLiteral("GameStream endpoint has no admitted viewer identity")));
        co_return;
    }

    // Set before the first suspension, so that a second endpoint arriving during route selection
    // stops at the guard on top.
    gameStreamStarted_ = true;
    // Copied now because the endpoint is moved into the request below, while the host id is still
    // needed after the wait.
    const QString hostClientId = endpoint.hostClientId;
    // A grant-only attempt ends here without choosing a route or connecting. The session id is the
    // endpoint's, else the accepted one, else empty.
    if (options_.onLaunchGrant) {
        endSubscription();
        options_.onLaunchGrant({.hostClientId = hostClientId,
                                .sessionId = endpoint.sessionId.value_or(acceptedSessionId_.value_or(QString())),
                                .viewerClientId = *viewerClientId_,
                                .launchToken = endpoint.launchToken,
                                .expiresAtMs = endpoint.expiresAtMs});
        complete(hostClientId);
        co_return;
    }
    // Built apart from the co_await: GCC 12 destroys a braced temporary of an awaited call twice.
    GameStreamFastPathRequest request{
        .viewerClientId = *viewerClientId_,
        .credential = {deviceId_, pin_},
        .recoveryOnly = options_.gameStreamRecoveryOnly,
        .deviceId = deviceId_,
        .endpoint = std::move(endpoint),
        .pin = pin_,
        .recoveryEpoch = options_.gameStreamRecoveryEpoch,
        .initialBitrateKbps = options_.gameStreamInitialBitrateKbps,
        .targetBitrateKbps = options_.gameStreamTargetBitrateKbps,
        .initialFps = options_.gameStreamInitialFps,
        .targetFps = options_.gameStreamTargetFps,
        .codec = fallbackCodec_,
        .isCurrent =
            [weak = weak_from_this()] {
                // The weak pointer lets route selection ask about an attempt that is already gone,
                // which then counts as not current.
                const auto attempt = weak.lock();
                return attempt && !attempt->stale_ && attempt->isCurrent();
            },
    };
    const bool selected = co_await services_.routes.start(std::move(request));
    // Checked first, since isCurrent and cancelStaleAttempt could otherwise lead back to services
    // that are going away.
    if (detached_) co_return;
    // An attempt that went stale during the wait is settled as cancelled and its accepted pair
    // retired; the completed check then stops it from reporting success or falling back.
    if (stale_ || !isCurrent()) cancelStaleAttempt();
    if (completed()) co_return;
    if (selected) {
        endSubscription();
        complete(hostClientId);
    } else {
        co_await completeWithWebRtcFallback(hostClientId, std::nullopt, true);
    }
}

QCoro::Task<> DirectConnectAttempt::completeWithWebRtcFallback(QString hostClientId,
                                                               std::optional<QString> gameStreamFailureReason,
                                                               bool requestHostFallback) {
    const auto self = shared_from_this();
    if (completed() || webRtcFallbackStarted_ || stale_) co_return;
    if (!isCurrent()) {
        cancelStaleAttempt();
        co_return;
    }
    // The host admitted the viewer id the request was sent under. If signaling has since assigned
    // another, the fallback stops and a new authorisation is required.
    if (gameStreamFallbackNeedsPeerReauthorization(viewerClientId_, services_.signaling.clientId())) {
        endSubscription();
        fail(ConnectionError::state(QStringLiteral(
            "Signaling identity changed during direct connection setup; reconnect to reauthorize the host")));
        co_return;
    }
    if (!allowWebRtcFallback_) {
        gameStreamAbandoned_ = true;
        // Only recovery ends the accepted session here, and retiring it also unsubscribes. Other
        // attempts, or a recovery with no accepted pair, just unsubscribe.
        if (!options_.gameStreamRecoveryOnly || !retireAcceptedPair()) endSubscription();
        fail(ConnectionError::failed(
            QStringLiteral("GameStream connection failed: ") +
            gameStreamFailureReason.value_or(QStringLiteral("no reachable GameStream route to the host"))));
        co_return;
    }

    // Set before the connect suspends, so that a second call returns at the guard instead of
    // opening another WebRTC connection.
    webRtcFallbackStarted_ = true;
    gameStreamAbandoned_ = true;
    endSubscription();
    try {
        // When a session is reused there is nothing to connect; what remains is the optional
        // request to the host and the result.
        if (!options_.reuseExistingWebRtcSession) {
            // The host's offer may come before the new session listens, while others do.
            if (acceptedSessionId_) services_.signaling.holdSessionMessages(hostClientId, *acceptedSessionId_);
            DeviceInfo target{.deviceId = deviceId_, .codec = fallbackCodec_, .hostClientId = hostClientId};
            co_await services_.manager.connect(std::move(target), ConnectionMode::WebRtcP2P);
            if (detached_) co_return;
        }
        // The host is asked only after the manager's connect has returned, so the viewer's side is
        // set up before the request goes out.
        if (requestHostFallback) {
            const auto sent = services_.signaling.send(
                buildStartWebRtcFallbackMessage(hostClientId, services_.signaling.acceptedSessionIdFor(hostClientId),
                                                QStringLiteral("gamestream_endpoint_unavailable"), fallbackCodec_));
            // Thrown so that a failed send takes the same path as a failed connect: logged, and
            // returned to the caller as a failed attempt.
            if (!sent) throw std::runtime_error(sent.error().message.toStdString());
        }
        complete(hostClientId);
    } catch (...) {
        const QString error = describeFailure(std::current_exception());
        qCCritical(connectionServiceLog).noquote() << QStringLiteral("WebRTC fallback setup failed: ") + error;
        fail(ConnectionError::failed(error));
    }
}

}  // namespace lumaris::app
