#pragma once

// How the WebRTC plugin's channel carries display media: constraints in, stream and source
// answers and error details out. Pure conversions.

#include "engine/value.hpp"
#include "media_devices.hpp"

#include <string>
#include <vector>

namespace lumaris::webrtc {

// {"audio": ..., "video": {"mandatory": {...}, "deviceId": {"exact": "<id>"}}}; mandatory entries
// that are not a bool, a number or a string are left out.
DisplayMediaConstraints displayMediaConstraintsFrom(const engine::Value& constraints);

// The listing's `types`; an element that is not a string reads as empty, which no extension takes.
std::vector<std::string> sourceTypesFrom(const engine::Value& arguments);

// {"streamId", "audioTracks": [...], "videoTracks": [{"id", "kind", "label", "enabled", "remote",
// "readyState", "settings"}]}; the settings of a track without any are null.
engine::Value streamAnswer(const MediaStream& stream);

// {"sources": [{"id", "name", "thumbnailSize": {"width": 0, "height": 0}, "type"}]}.
engine::Value sourcesAnswer(const std::vector<DesktopSource>& sources);

// {"nativeCode": <code>}, or null without a code.
engine::Value errorDetails(const MediaDevicesError& error);

}  // namespace lumaris::webrtc
