#include "session/signaling_error_correlation.hpp"

namespace lumaris::app {
namespace {

std::optional<QString> correlationTextAt(const QJsonObject& payload, QStringView key) {
    const QJsonValue value = payload.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

}  // namespace

std::optional<QString> sideTransportForSignalingError(const std::optional<QString>& message) {
    if (!message) return std::nullopt;
    const QString lower = message->toLower();
    if (lower.contains(u"startdatatransport")) return QStringLiteral("data");
    if (lower.contains(u"startfiletransport")) return QStringLiteral("file");
    return std::nullopt;
}

bool freshWebRtcSignalingErrorIsCorrelated(const QJsonObject& payload, const std::optional<QString>& hostId,
                                           const std::optional<QString>& sessionId) {
    if (correlationTextAt(payload, u"request_id")) return false;
    const auto payloadSession = correlationTextAt(payload, u"session_id");
    if (!payloadSession || !sessionId || *payloadSession != *sessionId) return false;
    auto peer = correlationTextAt(payload, u"peer_id");
    if (!peer) peer = correlationTextAt(payload, u"host_id");
    if (!peer) peer = correlationTextAt(payload, u"target_id");
    return peer && hostId && *peer == *hostId;
}

}  // namespace lumaris::app
