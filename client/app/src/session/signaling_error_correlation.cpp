#include "session/signaling_error_correlation.hpp"

namespace lumaris::app {
namespace {

std::optional<QString> textAt(const QJsonObject& payload, QStringView key) {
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
    if (textAt(payload, u"request_id")) return false;
    const auto payloadSession = textAt(payload, u"session_id");
    if (!payloadSession || !sessionId || *payloadSession != *sessionId) return false;
    auto peer = textAt(payload, u"peer_id");
    if (!peer) peer = textAt(payload, u"host_id");
    if (!peer) peer = textAt(payload, u"target_id");
    return peer && hostId && *peer == *hostId;
}

}  // namespace lumaris::app
