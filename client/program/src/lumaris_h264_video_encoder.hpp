#pragma once

#include "h264_video_encoder.hpp"

namespace lumaris::program {

// The engine's H.264 encoder with a guard in front: a frame reaches it only when its I420
// picture has exactly the size the encoder was started with, all three planes, and rows at least
// as wide as that size needs. Anything else is refused (-1) and the first refusal after a start
// is logged; before a start, or after a release, every frame answers -7.
class LumarisH264VideoEncoder final : public webrtc::H264VideoEncoder {
public:
    using webrtc::H264VideoEncoder::H264VideoEncoder;

    int start(const webrtc::VideoEncoderSettings& settings, int numberOfCores) override;
    int release() override;
    int encode(const webrtc::EncoderFrame& frame, std::span<const webrtc::VideoFrameType> frameTypes) override;

private:
    std::int32_t lumarisWidth_ = 0;
    std::int32_t lumarisHeight_ = 0;
    bool lumarisLoggedRejectedFrame_ = false;
};

// Makes the engine's encoder factory create LumarisH264VideoEncoder for H.264 and its own
// encoders for every other codec. Once per process, before the first connection.
void installLumarisH264EncoderSafety();

}  // namespace lumaris::program
