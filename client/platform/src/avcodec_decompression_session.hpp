#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "av_deleter.hpp"
#include "avcodec_video_decompression.hpp"
#include "pixel_conversion.hpp"

namespace lumaris::platform {

// One libavcodec h264 or hevc decoder behind the decompression-session interface. Samples are
// decoded in order on the session's thread, without frame threads or reordering, so that each
// sample's output (an image, or a drop) follows before the next sample's.
class AvcodecDecompressionSession final : public DecompressionSession {
public:
    // Fails with a status when the decoder cannot be opened on the format's parameter sets.
    static std::int32_t open(std::shared_ptr<const VideoFormatDescription> format, DecompressionOutputHandler output,
                             std::shared_ptr<AvcodecVideoDecompression::Controls> controls,
                             std::unique_ptr<DecompressionSession>& session);
    ~AvcodecDecompressionSession() override;

    std::int32_t set_real_time(bool real_time) override;
    std::int32_t decode_frame(const CompressedVideoSample& sample, std::uint64_t frame_reference,
                              bool& dropped) override;
    void invalidate() override;

private:
    struct Job {
        std::shared_ptr<const BlockBuffer> block;
        std::uint32_t nal_length_size = 4;
        std::uint64_t reference = 0;
    };

    AvcodecDecompressionSession(std::unique_ptr<AVCodecContext, AvDeleter> context, DecompressionOutputHandler output,
                                std::shared_ptr<AvcodecVideoDecompression::Controls> controls);

    void serve();
    // The frame's status and image; no image and success when the decoder gave nothing for it.
    std::int32_t decode(const Job& job, std::shared_ptr<const PixelBuffer>& image);
    bool fill_packet(const Job& job);
    std::shared_ptr<const PixelBuffer> convert(const AVFrame& frame);
    // An image of the size from the session's pool, as the system's pixel-buffer pools hand out
    // surfaces that nobody holds any more.
    std::shared_ptr<PixelBuffer> take_image(std::uint32_t width, std::uint32_t height);
    // Waits while the test holds outputs back; false when the session ends meanwhile.
    bool wait_until_released() const;

    const DecompressionOutputHandler output_;
    const std::shared_ptr<AvcodecVideoDecompression::Controls> controls_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool counted_ = true;  // still counted among the live sessions
    std::thread worker_;

    // Used only on the session's thread.
    std::unique_ptr<AVCodecContext, AvDeleter> context_;
    std::unique_ptr<AVFrame, AvDeleter> frame_;
    std::unique_ptr<AVPacket, AvDeleter> packet_;
    PixelConverter converter_;
    std::vector<std::shared_ptr<PixelBuffer>> images_;
};

}  // namespace lumaris::platform
