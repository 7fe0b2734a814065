/*
 * Carries one setup request to the host by one of two routes and gives both the same response
 * type. The capability is checked first, then it and the call together choose between a direct
 * pinned HTTPS request and the signaling relay. The relay is passed in as a callable, so this code
 * depends on the signaling service only in the adapter that builds one.
 */
#include "gamestream/gamestream_nvhttp_client.hpp"

#include "signaling/signaling_service.hpp"

namespace lumaris::app {

// The callable holds a reference to the service and moves its arguments straight into the request
// it returns.
GameStreamControlRelay relayThrough(SignalingService& signaling) {
    // Not a coroutine itself, so that the request never depends on this callable living on.
    return [&signaling](QString path, std::optional<GameStreamControlQuery> query, QString sessionId,
                        QString targetClientId, std::chrono::microseconds timeLimit) {
        return signaling.gameStreamControlRequest(std::move(path), std::move(query), std::move(sessionId),
                                                  std::move(targetClientId), timeLimit);
    };
}

QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> gameStreamControlGet(Clock& clock,
                                                                                       GameStreamControlRelay relay,
                                                                                       QString hostAddress,
                                                                                       GameStreamCapability capability,
                                                                                       GameStreamControlCall call) {
    // Either check ends the call before a URL or query is built from the launch token.
    const auto allowed = call.requireFreshCapability ? requireFreshLaunchCapability(clock, capability)
                                                     : requireLaunchIdentity(capability);
    if (!allowed) co_return std::unexpected(allowed.error());

    const QString token = capability.launchToken.toQString();
    // Direct sending needs both flags off: a relay capability is never sent directly, and
    // forceSignaling relays a single call of a direct one.
    if (!capability.relay && !call.forceSignaling) {
        // Arguments are named before the co_await: g++ 12 may destroy a temporary inside one twice.
        QUrl url = buildGameStreamNvhttpsUri(hostAddress, capability.hostClientId, token, call.parameters, call.path,
                                             capability.httpsPort, capability.uniqueId);
        co_return co_await pinnedNvHttpGet(clock, std::move(url), capability.certificatePin, call.timeout);
    }
    GameStreamControlQuery query =
        authenticatedControlQuery(capability.uniqueId, capability.hostClientId, token, call.parameters);
    const auto response = co_await relay(call.path, std::move(query), capability.signalingSessionId,
                                         capability.hostClientId, call.timeout);
    if (!response) co_return std::unexpected(GameStreamError::relay(response.error()));
    // The sender is compared before the status or body is used, so an answer from another client
    // becomes a state error, not a host response.
    if (response->fromId != capability.hostClientId) {
        co_return std::unexpected(GameStreamError::state(QStringLiteral("GameStream setup response source mismatch")));
    }
    // Repacking the relayed answer lets callers handle it exactly like a direct one.
    co_return PinnedNvHttpResponse{response->statusCode, response->body};
}

}  // namespace lumaris::app
