#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "video_compression.hpp"

namespace lumaris::platform {

// Compression sessions on libavcodec: libx264 for H.264 and libx265 for HEVC, which stand in for
// the machine's hardware encoders. Sessions take NV12 or BGRA images and hand out length-prefixed
// NAL units with the parameter sets apart, one output per frame, on a thread of their own. Tests
// can make creation, a property or the encoder list fail, drop frames, hold outputs back, and hide
// an encoder.
class AvcodecVideoCompression final : public VideoCompression {
public:
    // The encoder list reports as hardware-accelerated only the codecs in `real_time`: those whose
    // software encoder keeps a hardware encoder's pace on a busy machine, which callers rely on for
    // their time limits. libx264 gives a 1080p frame in tens of milliseconds with three of four
    // processors busy; libx265 can take well over a second for its first one, so HEVC is left out
    // unless a caller that keeps its pictures small counts it in.
    explicit AvcodecVideoCompression(std::set<VideoCodecType> real_time = {VideoCodecType::H264});

    std::int32_t create_session(std::int32_t width, std::int32_t height, VideoCodecType codec,
                                const EncoderSpecification& specification, const SourceImageAttributes& attributes,
                                CompressionOutputHandler output, std::unique_ptr<CompressionSession>& session) override;
    std::int32_t copy_encoder_list(std::vector<EncoderListEntry>& encoders) override;

    void fail_next_create(std::int32_t status);
    // Every later setting of the property answers the status.
    void fail_property(CompressionProperty property, std::int32_t status);
    void fail_encoder_list(std::int32_t status);
    void hide_encoder(VideoCodecType codec);
    // The next `count` frames are dropped at once.
    void drop_next_frames(std::size_t count);
    // Outputs wait until they are released (or their session ends).
    void hold_outputs();
    void release_outputs();

    // Outputs handed over so far by every session.
    std::size_t outputs() const;
    std::size_t sessions_created() const;
    // The properties of the newest session as last set.
    std::map<CompressionProperty, PropertyValue> newest_session_properties() const;

    struct Controls {
        mutable std::mutex mutex;
        std::condition_variable released;
        std::optional<std::int32_t> create_failure;
        std::map<CompressionProperty, std::int32_t> property_failures;
        std::optional<std::int32_t> list_failure;
        std::set<VideoCodecType> hidden;
        std::size_t frames_to_drop = 0;
        bool holding = false;
        std::size_t outputs = 0;
        std::size_t sessions = 0;
        std::map<CompressionProperty, PropertyValue> newest_properties;
    };

private:
    std::set<VideoCodecType> real_time_;
    std::shared_ptr<Controls> controls_;
};

}  // namespace lumaris::platform
