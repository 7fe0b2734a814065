/*
 * Reads and writes the cursor message; a wrong type or a flag that is not boolean gives no value.
 */
#include "core/webrtc_cursor_policy.hpp"

namespace lumaris::app {

std::optional<bool> parseWebRtcCursorPolicy(const QJsonObject& message) {
    const QJsonValue cursorInVideo = message.value(u"cursorInVideo");
    if (message.value(u"type") != QJsonValue(QStringLiteral("cursor_policy")) || !cursorInVideo.isBool()) {
        return std::nullopt;
    }
    return cursorInVideo.toBool();
}

nlohmann::ordered_json webRtcCursorPolicyMessage(bool cursorInVideo) {
    // ordered_json keeps insertion order, whereas plain json would sort "cursorInVideo" first.
    return {{"type", "cursor_policy"}, {"cursorInVideo", cursorInVideo}};
}

}  // namespace lumaris::app
