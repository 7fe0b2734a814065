#pragma once

#include "video_encoder.hpp"

#include <functional>
#include <memory>

namespace lumaris::webrtc {

// The encoders the engine sends with. Which encoder a codec gets is one process-wide creation
// function that the program may replace before the first connection, keeping the previous one
// to fall back on.
class VideoEncoderFactory {
public:
    using Creation = std::function<std::unique_ptr<VideoEncoder>(const VideoCodecInfo& codec)>;

    // The engine's own encoder for the codec, or none for a codec it cannot encode (only H.264).
    static std::unique_ptr<VideoEncoder> createDefaultEncoder(const VideoCodecInfo& codec);

    // Through the current creation function.
    static std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& codec);

    // Installs `replacement` and answers the function it replaces.
    static Creation exchangeCreation(Creation replacement);
};

}  // namespace lumaris::webrtc
