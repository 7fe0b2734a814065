#include "core/webrtc_cursor_policy.hpp"

namespace lumaris::app {

std::optional<bool> parseWebRtcCursorPolicy(const QJsonObject& message) {
    const QJsonValue cursorInVideo = message.value(u"cursorInVideo");
    if (message.value(u"type") != QJsonValue(QStringLiteral("cursor_policy")) || !cursorInVideo.isBool()) {
        return std::nullopt;
    }
    return cursorInVideo.toBool();
}

QJsonObject webRtcCursorPolicyMessage(bool cursorInVideo) {
    return {{QStringLiteral("type"), QStringLiteral("cursor_policy")},
            {QStringLiteral("cursorInVideo"), cursorInVideo}};
}

}  // namespace lumaris::app
