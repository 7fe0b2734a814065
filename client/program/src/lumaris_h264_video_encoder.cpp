/*
 * Checks each frame against the size given at the start before the base encoder sees it, and makes
 * the encoder factory hand out this checking version. The stored width and height double as the
 * started flag: both are zero until a start succeeds and again after a release. Changes to start
 * or release must therefore keep them in step with the base encoder's state.
 */
#include "lumaris_h264_video_encoder.hpp"

#include <mutex>

#include "lumaris_capture_log.hpp"
#include "video_encoder_factory.hpp"

namespace lumaris::program {

using webrtc::video_codec_result::kError;
using webrtc::video_codec_result::kOk;
using webrtc::video_codec_result::kUninitialized;

int LumarisH264VideoEncoder::start(const webrtc::VideoEncoderSettings& settings, int numberOfCores) {
    // Cleared before the base start, so after a failed restart encode refuses frames instead of
    // going by the old size.
    lumarisWidth_ = lumarisHeight_ = 0;
    lumarisLoggedRejectedFrame_ = false;
    if (settings.width == 0 || settings.height == 0) {
        H264VideoEncoder::release();
        return kError;
    }
    const int result = H264VideoEncoder::start(settings, numberOfCores);
    if (result == kOk) {
        lumarisWidth_ = settings.width;
        lumarisHeight_ = settings.height;
    }
    return result;
}

int LumarisH264VideoEncoder::release() {
    lumarisWidth_ = lumarisHeight_ = 0;
    return H264VideoEncoder::release();
}

int LumarisH264VideoEncoder::encode(const webrtc::EncoderFrame& frame,
                                    std::span<const webrtc::VideoFrameType> frameTypes) {
    if (lumarisWidth_ == 0 || lumarisHeight_ == 0) return kUninitialized;
    const auto planes = frame.buffer ? frame.buffer->toI420() : std::nullopt;
    // Rounded up, as I420 chroma covers an odd last column too: width 1921 needs 961 bytes per
    // row.
    const int chromaWidth = (lumarisWidth_ + 1) / 2;
    const bool safe = planes && planes->width == lumarisWidth_ && planes->height == lumarisHeight_ &&
                      planes->data[0] != nullptr && planes->data[1] != nullptr && planes->data[2] != nullptr &&
                      planes->strides[0] >= lumarisWidth_ && planes->strides[1] >= chromaWidth &&
                      planes->strides[2] >= chromaWidth;
    if (!safe) {
        if (!std::exchange(lumarisLoggedRejectedFrame_, true)) {
            logH264(QString::asprintf("rejected unsafe frame %dx%d for encoder %dx%d", planes ? planes->width : 0,
                                      planes ? planes->height : 0, lumarisWidth_, lumarisHeight_));
        }
        return kError;
    }
    // Hands on the planes just checked, not the original buffer, so what was measured is what gets
    // encoded.
    webrtc::EncoderFrame checked{std::make_shared<webrtc::I420PlanesBuffer>(*planes), frame.rotation, frame.timestamp,
                                 frame.rtpTimestamp};
    return H264VideoEncoder::encode(checked, frameTypes);
}

void installLumarisH264EncoderSafety() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The lambda must exist before exchangeCreation can return the earlier function, so both
        // share this holder, which the assignment then fills.
        auto own = std::make_shared<webrtc::VideoEncoderFactory::Creation>();
        *own = webrtc::VideoEncoderFactory::exchangeCreation(
            [own](const webrtc::VideoCodecInfo& codec) -> std::unique_ptr<webrtc::VideoEncoder> {
                if (codec.name == webrtc::kH264CodecName) return std::make_unique<LumarisH264VideoEncoder>(codec);
                return *own ? (*own)(codec) : nullptr;
            });
    });
}

}  // namespace lumaris::program
