#pragma once

#include <QJsonObject>

#include <nlohmann/json.hpp>

#include <optional>

namespace lumaris::app {

// The "cursor_policy" message: whether the host draws the cursor into the video. It is written
// with `type` first, as every message of the input channels is.
std::optional<bool> parseWebRtcCursorPolicy(const QJsonObject& message);
nlohmann::ordered_json webRtcCursorPolicyMessage(bool cursorInVideo);

}  // namespace lumaris::app
