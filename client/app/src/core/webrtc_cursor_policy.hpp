#pragma once

#include <QJsonObject>

#include <optional>

namespace lumaris::app {

// The "cursor_policy" message: whether the host draws the cursor into the video.
std::optional<bool> parseWebRtcCursorPolicy(const QJsonObject& message);
QJsonObject webRtcCursorPolicyMessage(bool cursorInVideo);

}  // namespace lumaris::app
