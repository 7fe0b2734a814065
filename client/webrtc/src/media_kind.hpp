#pragma once

#include <optional>
#include <string_view>

namespace lumaris::webrtc {

enum class MediaKind { Audio, Video };

constexpr std::string_view mediaKindName(MediaKind kind) {
    return kind == MediaKind::Audio ? "audio" : "video";
}

inline std::optional<MediaKind> parseMediaKind(std::string_view name) {
    if (name == "audio") return MediaKind::Audio;
    if (name == "video") return MediaKind::Video;
    return std::nullopt;
}

}  // namespace lumaris::webrtc
