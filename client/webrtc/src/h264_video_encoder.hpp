#pragma once

#include "video_encoder.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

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
    struct AvDeleter {
        void operator()(AVCodecContext* context) const;
        void operator()(AVFrame* frame) const;
        void operator()(AVPacket* packet) const;
    };
    struct Pending {
        std::int64_t pts;
        std::chrono::nanoseconds timestamp;
        std::uint32_t rtpTimestamp;
    };

    int drainPackets();
    // The luma plane with the repeated column and row that an odd size needs.
    const std::uint8_t* paddedLuma(const I420Planes& planes);

    const VideoCodecInfo codec_;
    std::unique_ptr<AVCodecContext, AvDeleter> context_;
    std::unique_ptr<AVFrame, AvDeleter> picture_;
    std::unique_ptr<AVPacket, AvDeleter> packet_;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> paddedLuma_;
    std::int64_t nextPts_ = 0;
    std::deque<Pending> pending_;
};

}  // namespace lumaris::webrtc
