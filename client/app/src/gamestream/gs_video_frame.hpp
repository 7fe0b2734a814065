#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>

#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

// One assembled encoded video frame on its way to the decoder.
struct GsVideoFrame {
    QByteArray data;
    GsVideoCodec codec = GsVideoCodec::H264;
    std::uint32_t frameIndex = 0;
    std::uint32_t timestamp = 0;
    bool isKeyframe = false;
};

// Takes each assembled frame; returns at once.
using GsVideoFrameHandler = std::function<void(const GsVideoFrame& frame)>;

}  // namespace lumaris::app
