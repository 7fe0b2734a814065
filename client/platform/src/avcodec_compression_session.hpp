#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "av_deleter.hpp"
#include "avcodec_video_compression.hpp"
#include "pixel_conversion.hpp"

namespace lumaris::platform {

// One libx264 or libx265 encoder behind the compression-session interface. Properties set before
// the encoder opens (at prepare_to_encode_frames or the first frame) shape it; afterwards only the
// average bit rate still takes effect. Frames are encoded in order on the session's thread.
class AvcodecCompressionSession final : public CompressionSession {
public:
    struct Shape {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        VideoCodecType codec = VideoCodecType::H264;
        std::uint32_t pixel_format = kPixelFormatNV12FullRange;
    };

    AvcodecCompressionSession(Shape shape, CompressionOutputHandler output,
                              std::shared_ptr<AvcodecVideoCompression::Controls> controls);
    ~AvcodecCompressionSession() override;

    std::int32_t set_property(CompressionProperty property, const PropertyValue& value) override;
    std::int32_t prepare_to_encode_frames() override;
    std::int32_t encode_frame(std::shared_ptr<const PixelBuffer> image, MediaTime presentation_time, MediaTime duration,
                              bool force_keyframe, std::uint64_t frame_reference, bool& dropped) override;
    void invalidate() override;

private:
    struct Job {
        std::shared_ptr<const PixelBuffer> image;
        bool keyframe = false;
        std::uint64_t reference = 0;
    };

    std::int32_t open_locked();
    void serve();
    // The frame's status and sample; a frame the encoder keeps back counts as dropped.
    std::int32_t encode(const Job& job, std::optional<EncodedSample>& sample);
    bool fill_picture(const PixelBuffer& image);
    EncodedSample sample_from(const AVPacket& packet) const;
    // Waits while the test holds outputs back; false when the session ends meanwhile.
    bool wait_until_released() const;

    const Shape shape_;
    const CompressionOutputHandler output_;
    const std::shared_ptr<AvcodecVideoCompression::Controls> controls_;
    const std::size_t serial_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> jobs_;
    std::atomic<bool> stopping_ = false;
    std::map<CompressionProperty, PropertyValue> properties_;
    std::optional<std::int64_t> pending_bit_rate_;
    std::unique_ptr<AVCodecContext, AvDeleter> context_;
    std::thread worker_;

    // Used only on the session's thread once the encoder is open.
    std::unique_ptr<AVFrame, AvDeleter> picture_;
    std::unique_ptr<AVPacket, AvDeleter> packet_;
    std::int64_t next_pts_ = 0;
    PixelConverter converter_;
};

}  // namespace lumaris::platform
