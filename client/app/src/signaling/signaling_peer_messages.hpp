#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "signaling/signaling_envelope.hpp"
#include "signaling/signaling_error.hpp"

namespace lumaris::app {

// Builders of the messages that one end addresses to another through the service, and of the
// client's own control messages. `connectionId` names a companion transport ("data" or "file");
// without one the message belongs to the main connection. Builders with rules refuse their
// arguments before anything is sent.

SignalingEnvelope buildPingMessage();
SignalingEnvelope buildDisconnectMessage();

SignalingEnvelope buildSdpOfferMessage(const QString& targetId, const QString& sessionId, const QString& sdp,
                                       const std::optional<QString>& connectionId = std::nullopt);
SignalingEnvelope buildSdpAnswerMessage(const QString& targetId, const QString& sessionId, const QString& sdp,
                                        const std::optional<QString>& connectionId = std::nullopt);
SignalingEnvelope buildIceCandidateMessage(const QString& targetId, const QString& sessionId, const QString& candidate,
                                           const std::optional<QString>& sdpMid,
                                           const std::optional<int>& sdpMLineIndex,
                                           const std::optional<QString>& connectionId = std::nullopt);

// "targetId and sessionId must not be empty" for an empty id.
std::expected<SignalingEnvelope, SignalingError> buildStartDataTransportMessage(const QString& sessionId,
                                                                                const QString& targetId);
std::expected<SignalingEnvelope, SignalingError> buildStartFileTransportMessage(const QString& sessionId,
                                                                                const QString& targetId);

SignalingEnvelope buildEndSessionMessage(const QString& targetId, const QString& sessionId);
SignalingEnvelope buildStartWebRtcFallbackMessage(const QString& targetId, const std::optional<QString>& sessionId,
                                                  const QString& reason, const QString& codec);
SignalingEnvelope buildDirectConnectRequestMessage(const QString& targetDeviceId, const QString& requestId,
                                                   const std::optional<QString>& pin, const QString& codec,
                                                   bool gameStreamFirst);

// The host's answer to a `ConnectionRequest`. An accepting answer always writes the three launch
// keys, null when not given.
struct ConnectionAcceptance {
    std::optional<QString> sessionId;
    std::optional<QString> launchToken;
    std::optional<std::int64_t> launchExpiresAtMs;
    std::optional<QString> gameStreamHostId;
};
SignalingEnvelope buildAcceptConnectionMessage(const QString& viewerId, const ConnectionAcceptance& acceptance);
SignalingEnvelope buildRejectConnectionMessage(const QString& viewerId, const std::optional<QString>& sessionId);

// The host cannot start the session because its capture subsystem is unhealthy; the viewer may
// retry after `retryAfter` (1 ms to 5 minutes, whole milliseconds on the wire).
std::expected<SignalingEnvelope, SignalingError> buildSessionUnavailableMessage(std::chrono::microseconds retryAfter,
                                                                                const QString& sessionId,
                                                                                const QString& targetId);

}  // namespace lumaris::app
