/*
 * Tells audio from video and gives each kind its lower-case name.
 */
#pragma once

#include <string_view>

namespace lumaris::webrtc {

enum class MediaKind { Audio, Video };

constexpr std::string_view mediaKindName(MediaKind kind) {
    return kind == MediaKind::Audio ? "audio" : "video";
}

}  // namespace lumaris::webrtc
