#pragma once

#include <chrono>
#include <cstddef>

#include "gamestream/video_packetiser.hpp"

namespace lumaris::service {

enum class VideoPause {
    None,
    Yield,  // let the runtime's other tasks run once
    Sleep,  // a timer of kVideoPacingSleep
};

inline constexpr std::chrono::milliseconds kVideoPacingSleep{1};

// The pause after `packets_sent` packets of a frame (0 < packets_sent < packet_count). Only
// keyframes and very large raw frames are spread out; ordinary frames leave in one burst.
VideoPause video_pause_after(VideoLayout layout, bool keyframe, bool pace_keyframes, std::size_t packet_count,
                             std::size_t packets_sent);

}  // namespace lumaris::service
