#pragma once

#include <optional>
#include <string_view>

#include "video_compression.hpp"

namespace lumaris::program {

// The codecs of GameStream video that the program decodes, by their names on the video channel.
enum class GameStreamVideoCodec { h264, h265 };

constexpr std::string_view rawValue(GameStreamVideoCodec codec) {
    return codec == GameStreamVideoCodec::h265 ? "h265" : "h264";
}

// Only the exact names "h264" and "h265".
constexpr std::optional<GameStreamVideoCodec> gameStreamVideoCodec(std::string_view raw) {
    if (raw == "h264") return GameStreamVideoCodec::h264;
    if (raw == "h265") return GameStreamVideoCodec::h265;
    return std::nullopt;
}

constexpr platform::VideoCodecType codecType(GameStreamVideoCodec codec) {
    return codec == GameStreamVideoCodec::h265 ? platform::VideoCodecType::HEVC : platform::VideoCodecType::H264;
}

}  // namespace lumaris::program
