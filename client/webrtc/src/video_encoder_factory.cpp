/*
 * Hands out video encoders through one replaceable process-wide function, which a mutex guards and
 * which starts out as the built-in H.264 choice.
 */
#include "video_encoder_factory.hpp"

#include "h264_video_encoder.hpp"

#include <mutex>
#include <utility>

namespace lumaris::webrtc {
namespace {

std::mutex creationMutex;
VideoEncoderFactory::Creation& currentCreation() {
    static VideoEncoderFactory::Creation creation = &VideoEncoderFactory::createDefaultEncoder;
    return creation;
}

}  // namespace

std::unique_ptr<VideoEncoder> VideoEncoderFactory::createDefaultEncoder(const VideoCodecInfo& codec) {
    if (codec.name != kH264CodecName) return nullptr;
    return std::make_unique<H264VideoEncoder>(codec);
}

std::unique_ptr<VideoEncoder> VideoEncoderFactory::createEncoder(const VideoCodecInfo& codec) {
    Creation creation;
    {
        std::lock_guard lock(creationMutex);
        // Copied under the lock and called after its release, so a slow creation holds nobody up
        // and the function may itself call exchangeCreation.
        creation = currentCreation();
    }
    return creation ? creation(codec) : nullptr;
}

VideoEncoderFactory::Creation VideoEncoderFactory::exchangeCreation(Creation replacement) {
    std::lock_guard lock(creationMutex);
    return std::exchange(currentCreation(), std::move(replacement));
}

}  // namespace lumaris::webrtc
