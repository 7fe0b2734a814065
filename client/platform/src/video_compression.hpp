#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media_sample.hpp"

// Video compression as the system's video toolbox offers it: sessions that take one image at a
// time and hand each compressed frame, with its parameter sets, to an output handler on a
// thread of their own.
namespace lumaris::platform {

enum class VideoCodecType : std::uint32_t {
    H264 = four_char_code("avc1"),
    HEVC = four_char_code("hvc1"),
};

// Status codes of the compression calls (0 is success).
namespace compression_status {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kPropertyNotSupported = -12900;
inline constexpr std::int32_t kParameterError = -12902;
inline constexpr std::int32_t kInvalidSession = -12903;
inline constexpr std::int32_t kCouldNotFindEncoder = -12908;
inline constexpr std::int32_t kEncoderMalfunction = -12911;
inline constexpr std::int32_t kValueNotAvailable = -12718;  // a parameter set index past the last one
}  // namespace compression_status

enum class CompressionProperty {
    RealTime,
    AllowFrameReordering,
    AllowOpenGOP,
    ProfileLevel,
    ExpectedFrameRate,
    AverageBitRate,  // bits per second
    MaxKeyFrameInterval,
    DataRateLimits,
};

enum class ProfileLevel { H264MainAutoLevel, HEVCMainAutoLevel };

// At most `bytes` in any window of `seconds`.
struct DataRateLimit {
    std::int64_t bytes = 0;
    double seconds = 0;
    friend bool operator==(const DataRateLimit&, const DataRateLimit&) = default;
};

using PropertyValue = std::variant<bool, std::int32_t, ProfileLevel, DataRateLimit>;

// One compressed frame.
struct EncodedSample {
    bool data_ready = true;
    bool has_format = true;
    // NAL units, each after its big-endian length of nal_length_size bytes.
    std::vector<std::uint8_t> data;
    std::uint32_t nal_length_size = 4;
    // H.264: SPS, PPS; HEVC: VPS, SPS, PPS.
    std::vector<std::vector<std::uint8_t>> parameter_sets;
    std::optional<bool> not_sync;  // none: the sample carries no attachments

    struct ParameterSet {
        std::int32_t status = compression_status::kOk;
        std::span<const std::uint8_t> bytes;
        std::size_t count = 0;
        std::uint32_t nal_length_size = 0;
    };
    // The parameter set at `index` with the count of sets and the NAL length size, as the
    // format description answers them.
    ParameterSet parameter_set(std::size_t index) const;
};

// The frame's reference as given to encode_frame, a status, whether the encoder dropped the
// frame, and the frame (none when dropped or failed). Called on the session's own thread.
using CompressionOutputHandler =
    std::function<void(std::uint64_t frame_reference, std::int32_t status, bool dropped, const EncodedSample* sample)>;

class CompressionSession {
public:
    virtual ~CompressionSession() = default;

    virtual std::int32_t set_property(CompressionProperty property, const PropertyValue& value) = 0;
    virtual std::int32_t prepare_to_encode_frames() = 0;
    // Queues the image; its output follows on the session's thread unless `dropped` is set,
    // which means the encoder dropped the frame at once.
    virtual std::int32_t encode_frame(std::shared_ptr<const PixelBuffer> image, MediaTime presentation_time,
                                      MediaTime duration, bool force_keyframe, std::uint64_t frame_reference,
                                      bool& dropped) = 0;
    // After it returns no output arrives any more; outputs not yet handed over are discarded.
    virtual void invalidate() = 0;
};

struct EncoderSpecification {
    bool require_hardware_acceleration = false;
};

struct SourceImageAttributes {
    std::uint32_t pixel_format = kPixelFormatNV12FullRange;
};

struct EncoderListEntry {
    VideoCodecType codec = VideoCodecType::H264;
    bool hardware_accelerated = false;
    // What the encoder calls itself ("libx264").
    std::string name;
};

class VideoCompression {
public:
    virtual ~VideoCompression() = default;

    virtual std::int32_t create_session(std::int32_t width, std::int32_t height, VideoCodecType codec,
                                        const EncoderSpecification& specification,
                                        const SourceImageAttributes& attributes, CompressionOutputHandler output,
                                        std::unique_ptr<CompressionSession>& session) = 0;
    virtual std::int32_t copy_encoder_list(std::vector<EncoderListEntry>& encoders) = 0;
};

}  // namespace lumaris::platform
