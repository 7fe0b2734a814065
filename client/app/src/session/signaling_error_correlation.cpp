/*
 * Matches signaling errors to what they concern: a side transport, by words in the message, or the
 * bound session, by ids in the payload.
 */
#include "session/signaling_error_correlation.hpp"

#include "signaling/signaling_payload_text.hpp"

namespace lumaris::app {
std::optional<QString> sideTransportForSignalingError(const std::optional<QString>& message) {
    if (!message) return std::nullopt;
    const QString lower = message->toLower();
    // A message naming both transports counts as "data".
    if (lower.contains(u"startdatatransport")) return QStringLiteral("data");
    if (lower.contains(u"startfiletransport")) return QStringLiteral("file");
    return std::nullopt;
}

bool freshWebRtcSignalingErrorIsCorrelated(const QJsonObject& payload, const std::optional<QString>& hostId,
                                           const std::optional<QString>& sessionId) {
    if (payloadText(payload, u"request_id")) return false;
    const auto payloadSession = payloadText(payload, u"session_id");
    if (!payloadSession || !sessionId || *payloadSession != *sessionId) return false;
    // The first key present decides; a `peer_id` that differs is not made good by a matching
    // `host_id`.
    auto peer = payloadText(payload, u"peer_id");
    if (!peer) peer = payloadText(payload, u"host_id");
    if (!peer) peer = payloadText(payload, u"target_id");
    return peer && hostId && *peer == *hostId;
}

}  // namespace lumaris::app
