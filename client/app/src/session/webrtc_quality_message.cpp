/*
 * Builds the id and the JSON text of one quality request; both functions only make strings, and
 * sending and matching the answer are left to the caller.
 */
#include "session/webrtc_quality_message.hpp"

#include <nlohmann/json.hpp>

namespace lumaris::app {

QString webRtcQualityRequestId(qint64 epochMicroseconds, qint64 counter) {
    return QStringLiteral("quality-%1-%2").arg(epochMicroseconds).arg(counter);
}

QString buildWebRtcQualityMessage(const QString& requestId, const WebRtcViewerQualityTarget& target) {
    // ordered_json keeps the insertion order, where plain nlohmann::json would sort the keys by
    // name.
    const nlohmann::ordered_json message{
        {"type", "quality"},
        {"request_id", requestId.toStdString()},
        {"width", target.width ? nlohmann::ordered_json(*target.width) : nlohmann::ordered_json()},
        {"height", target.height},
        {"bitrate", target.bitrate},
        {"fps", target.fps}};
    return QString::fromStdString(message.dump());
}

}  // namespace lumaris::app
