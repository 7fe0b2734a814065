/*
 * Builds the payloads of outgoing signaling messages and wraps them in envelopes. Small helpers
 * lay down the parts that several messages share, and the builders append their own keys in wire
 * order. A missing optional value is handled in one of two ways, by leaving its key out or by
 * writing null, and which one applies depends on the key. Builders that can refuse return an error
 * in place of an envelope. Nothing here keeps state or touches the socket.
 */
#include "signaling/signaling_peer_messages.hpp"

namespace lumaris::app {
namespace {

using nlohmann::ordered_json;

constexpr auto kShortestRetry = std::chrono::milliseconds(1);
constexpr auto kLongestRetry = std::chrono::minutes(5);

// Takes the payload by value, so callers can move a finished object in without a deep copy.
// Passing nullptr gives a JSON null, which is how a message without a payload is written.
SignalingEnvelope envelope(const char* type, ordered_json payload) {
    return {QString::fromLatin1(type), std::move(payload)};
}

// Each inner pair starts with a string, so nlohmann builds an object and not an array. Keys that
// callers add later follow these two on the wire, because ordered_json keeps insertion order.
ordered_json route(const QString& targetId, const QString& sessionId) {
    return {{"target_id", targetId.toStdString()}, {"session_id", sessionId.toStdString()}};
}

// For keys that stay on the wire without a value. An empty string remains an empty string,
// distinct from null.
ordered_json textOrNull(const std::optional<QString>& text) {
    return text ? ordered_json(text->toStdString()) : ordered_json(nullptr);
}

// Unlike textOrNull, this leaves the key out entirely, so a message of the main connection has no
// connection_id at all.
void addConnectionId(ordered_json& payload, const std::optional<QString>& connectionId) {
    if (connectionId) payload["connection_id"] = connectionId->toStdString();
}

// Shared by offer and answer, which differ only in their type. connection_id is added after sdp;
// swapping the two would change the key order on the wire.
SignalingEnvelope sdpMessage(const char* type, const QString& targetId, const QString& sessionId, const QString& sdp,
                             const std::optional<QString>& connectionId) {
    ordered_json payload = route(targetId, sessionId);
    payload["sdp"] = sdp.toStdString();
    addConnectionId(payload, connectionId);
    return envelope(type, std::move(payload));
}

// The session id comes before the target id here, the reverse of route. Both are QString, so
// swapped arguments would compile and silently exchange the two ids.
std::expected<SignalingEnvelope, SignalingError> transportRequest(const char* type, const QString& sessionId,
                                                                  const QString& targetId) {
    if (targetId.isEmpty() || sessionId.isEmpty()) {
        return std::unexpected(SignalingError::invalid(QStringLiteral("targetId and sessionId must not be empty")));
    }
    return envelope(type, route(targetId, sessionId));
}

}  // namespace

SignalingEnvelope buildPingMessage() {
    return envelope("Ping", nullptr);
}

SignalingEnvelope buildDisconnectMessage() {
    return envelope("Disconnect", nullptr);
}

SignalingEnvelope buildSdpOfferMessage(const QString& targetId, const QString& sessionId, const QString& sdp,
                                       const std::optional<QString>& connectionId) {
    return sdpMessage("SdpOffer", targetId, sessionId, sdp, connectionId);
}

SignalingEnvelope buildSdpAnswerMessage(const QString& targetId, const QString& sessionId, const QString& sdp,
                                        const std::optional<QString>& connectionId) {
    return sdpMessage("SdpAnswer", targetId, sessionId, sdp, connectionId);
}

SignalingEnvelope buildIceCandidateMessage(const QString& targetId, const QString& sessionId, const QString& candidate,
                                           const std::optional<QString>& sdpMid,
                                           const std::optional<int>& sdpMLineIndex,
                                           const std::optional<QString>& connectionId) {
    ordered_json payload = route(targetId, sessionId);
    payload["candidate"] = candidate.toStdString();
    payload["sdp_mid"] = textOrNull(sdpMid);
    // The test is on the optional and not on the number, so an index of 0 is written as 0 and only
    // a missing one becomes null.
    payload["sdp_m_line_index"] = sdpMLineIndex ? ordered_json(*sdpMLineIndex) : ordered_json(nullptr);
    addConnectionId(payload, connectionId);
    return envelope("IceCandidate", std::move(payload));
}

std::expected<SignalingEnvelope, SignalingError> buildStartDataTransportMessage(const QString& sessionId,
                                                                                const QString& targetId) {
    return transportRequest("StartDataTransport", sessionId, targetId);
}

std::expected<SignalingEnvelope, SignalingError> buildStartFileTransportMessage(const QString& sessionId,
                                                                                const QString& targetId) {
    return transportRequest("StartFileTransport", sessionId, targetId);
}

SignalingEnvelope buildEndSessionMessage(const QString& targetId, const QString& sessionId) {
    return envelope("EndSession", route(targetId, sessionId));
}

SignalingEnvelope buildStartWebRtcFallbackMessage(const QString& targetId, const std::optional<QString>& sessionId,
                                                  const QString& reason, const QString& codec) {
    ordered_json payload{{"target_id", targetId.toStdString()}};
    // Added at this point so that session_id, when given, stands between target_id and reason.
    // Without it the key is absent, not null.
    if (sessionId) payload["session_id"] = sessionId->toStdString();
    payload["reason"] = reason.toStdString();
    payload["codec"] = codec.toStdString();
    return envelope("StartWebRtcFallback", std::move(payload));
}

SignalingEnvelope buildDirectConnectRequestMessage(const QString& targetDeviceId, const QString& requestId,
                                                   const std::optional<QString>& pin, const QString& codec,
                                                   bool gameStreamFirst) {
    // A missing pin is sent as null, while viewer_uses_local_cursor is fixed at false and not open
    // to callers.
    return envelope("DirectConnectRequest", {{"target_device_id", targetDeviceId.toStdString()},
                                             {"request_id", requestId.toStdString()},
                                             {"pin", textOrNull(pin)},
                                             {"codec", codec.toStdString()},
                                             {"gamestream_first", gameStreamFirst},
                                             {"viewer_uses_local_cursor", false}});
}

SignalingEnvelope buildAcceptConnectionMessage(const QString& viewerId, const ConnectionAcceptance& acceptance) {
    ordered_json payload{{"viewer_id", viewerId.toStdString()}, {"accepted", true}};
    // Has to be settled before the launch keys are appended, which gives the order viewer_id,
    // accepted, session_id, launch keys.
    if (acceptance.sessionId) payload["session_id"] = acceptance.sessionId->toStdString();
    payload["gamestream_launch_token"] = textOrNull(acceptance.launchToken);
    payload["gamestream_expires_at_ms"] =
        acceptance.launchExpiresAtMs ? ordered_json(*acceptance.launchExpiresAtMs) : ordered_json(nullptr);
    payload["gamestream_host_id"] = textOrNull(acceptance.gameStreamHostId);
    return envelope("ConnectionResponse", std::move(payload));
}

// Uses the same message type as an acceptance. It differs in accepted being false and in having no
// launch keys, not even null ones.
SignalingEnvelope buildRejectConnectionMessage(const QString& viewerId, const std::optional<QString>& sessionId) {
    ordered_json payload{{"viewer_id", viewerId.toStdString()}, {"accepted", false}};
    if (sessionId) payload["session_id"] = sessionId->toStdString();
    return envelope("ConnectionResponse", std::move(payload));
}

std::expected<SignalingEnvelope, SignalingError> buildSessionUnavailableMessage(std::chrono::microseconds retryAfter,
                                                                                const QString& sessionId,
                                                                                const QString& targetId) {
    // Arguments are checked one at a time, so a call with several bad ones reports only the first,
    // in the order target, session, delay.
    if (targetId.isEmpty()) return std::unexpected(SignalingError::argument("targetId", "must not be empty"));
    if (sessionId.isEmpty()) return std::unexpected(SignalingError::argument("sessionId", "must not be empty"));
    // Compares the microseconds before they are cut to milliseconds: 300,000,500 µs is refused,
    // although it would be cut to the permitted 300000 ms.
    if (retryAfter < kShortestRetry || retryAfter > kLongestRetry) {
        return std::unexpected(SignalingError::argument("retryAfter", "must be between 1ms and 5 minutes"));
    }
    // The cast drops the fraction, so 1500 µs becomes 1. The check above keeps the result from 1
    // to 300000, the range that parseSessionUnavailableNotice accepts.
    const auto wholeMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(retryAfter).count();
    return envelope("SessionUnavailable", {{"target_id", targetId.toStdString()},
                                           {"session_id", sessionId.toStdString()},
                                           {"reason", "capture_subsystem_unhealthy"},
                                           {"retry_after_ms", wholeMilliseconds}});
}

}  // namespace lumaris::app
