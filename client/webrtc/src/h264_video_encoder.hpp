#pragma once

#include "av_deleter.hpp"
#include "video_encoder.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace lumaris::webrtc {

// The engine's H.264 encoder: libx264 through libavcodec, tuned for real-time screens
// (ultrafast, zero latency, constrained baseline, IDR on request). Every frame given to encode
// must have the size the encoder was started with; others are refused. 4:2:0 needs even sizes:
// an odd width or height is encoded one pixel larger, the last column or row repeated. Driven
// from one thread.
class H264VideoEncoder : public VideoEncoder {
public:
    explicit H264VideoEncoder(VideoCodecInfo codec);
    ~H264VideoEncoder() override;
    H264VideoEncoder(const H264VideoEncoder&) = delete;
    H264VideoEncoder& operator=(const H264VideoEncoder&) = delete;

    int start(const VideoEncoderSettings& settings, int numberOfCores) override;
    int release() override;
    int encode(const EncoderFrame& frame, std::span<const VideoFrameType> frameTypes) override;
    int setRates(int bitrateKbps, int framerate) override;

    const VideoCodecInfo& codec() const { return codec_; }

private:
    struct Pending {
        std::int64_t pts;
        std::chrono::nanoseconds timestamp;
        std::uint32_t rtpTimestamp;
    };

    int drainPackets();
    // The luma plane with the repeated column and row that an odd size needs.
    const std::uint8_t* paddedLuma(const I420Planes& planes);

    const VideoCodecInfo codec_;
    std::unique_ptr<AVCodecContext, platform::AvDeleter> context_;
    std::unique_ptr<AVFrame, platform::AvDeleter> picture_;
    std::unique_ptr<AVPacket, platform::AvDeleter> packet_;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> paddedLuma_;
    std::int64_t nextPts_ = 0;
    std::deque<Pending> pending_;
};

}  // namespace lumaris::webrtc
