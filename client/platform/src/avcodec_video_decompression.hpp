#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "video_decompression.hpp"

namespace lumaris::platform {

// Decompression sessions on libavcodec's h264 and hevc decoders, which stand in for the
// machine's hardware decoders (the support query reports them as such). Sessions take
// length-prefixed samples of 8-bit 4:2:0 streams and hand out opaque BGRA images, one output per
// frame and in the order the frames were queued, on a thread of their own. Tests can hide a
// decoder, make the next creation or decode call fail, and hold outputs back.
class AvcodecVideoDecompression final : public VideoDecompression {
public:
    AvcodecVideoDecompression();

    bool is_hardware_decode_supported(VideoCodecType codec) override;
    std::int32_t create_session(std::shared_ptr<const VideoFormatDescription> format,
                                const DecoderSpecification& specification, const DestinationImageAttributes& attributes,
                                DecompressionOutputHandler output,
                                std::unique_ptr<DecompressionSession>& session) override;

    void hide_decoder(VideoCodecType codec);
    void fail_next_create(std::int32_t status);
    void fail_next_decode(std::int32_t status);
    // Outputs wait until they are released (or their session ends).
    void hold_outputs();
    void release_outputs();
    // Sessions created and not yet invalidated.
    std::size_t live_sessions() const;

    struct Controls {
        mutable std::mutex mutex;
        std::condition_variable released;
        std::set<VideoCodecType> hidden;
        std::optional<std::int32_t> create_failure;
        std::optional<std::int32_t> decode_failure;
        bool holding = false;
        std::size_t live_sessions = 0;
    };

private:
    std::shared_ptr<Controls> controls_;
};

}  // namespace lumaris::platform
