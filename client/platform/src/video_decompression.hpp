#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media_sample.hpp"
#include "video_compression.hpp"

// Video decompression as the system's video toolbox offers it: a format description made from
// a stream's parameter sets, compressed samples that carry length-prefixed NAL units with their
// timing, and sessions that decode one sample at a time and hand each image to an output handler
// on a thread of their own.
namespace lumaris::platform {

// Status codes of the format, block, sample and decompression calls (0 is success).
namespace decompression_status {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kFormatInvalidParameter = -12710;
inline constexpr std::int32_t kBlockAllocationFailed = -12702;
inline constexpr std::int32_t kBlockBadLength = -12705;
inline constexpr std::int32_t kBlockBadOffset = -12704;
inline constexpr std::int32_t kSampleRequiredParameterMissing = -12731;
inline constexpr std::int32_t kParameterError = -12902;
inline constexpr std::int32_t kInvalidSession = -12903;
inline constexpr std::int32_t kCouldNotFindDecoder = -12906;
inline constexpr std::int32_t kBadData = -12909;
inline constexpr std::int32_t kUnsupportedDataFormat = -12910;
inline constexpr std::int32_t kDecoderMalfunction = -12911;
}  // namespace decompression_status

// What a stream's samples are: the codec and its parameter sets (H.264: SPS, PPS; HEVC: VPS,
// SPS, PPS), each one NAL unit without start code, and the size of the samples' NAL lengths.
struct VideoFormatDescription {
    VideoCodecType codec = VideoCodecType::H264;
    std::vector<std::vector<std::uint8_t>> parameter_sets;
    std::uint32_t nal_unit_header_length = 4;
};

// Checks that the sets are the codec's, in its order, and that the length size is 1, 2 or 4.
std::int32_t create_video_format_description(VideoCodecType codec,
                                             std::span<const std::span<const std::uint8_t>> parameter_sets,
                                             std::uint32_t nal_unit_header_length,
                                             std::shared_ptr<const VideoFormatDescription>& description);

// A block of memory of a fixed length that a sample refers to.
class BlockBuffer {
public:
    static std::int32_t create(std::size_t length, std::shared_ptr<BlockBuffer>& block);

    // Copies `source` into the block at `offset`; the bytes must fit.
    std::int32_t replace_data(std::span<const std::uint8_t> source, std::size_t offset);
    std::span<const std::uint8_t> data() const { return bytes_; }

private:
    explicit BlockBuffer(std::size_t length) : bytes_(length) {}

    std::vector<std::uint8_t> bytes_;
};

struct SampleTiming {
    MediaTime duration;
    MediaTime presentation_time;
    MediaTime decode_time;
};

// One compressed video frame, ready to decode.
struct CompressedVideoSample {
    std::shared_ptr<const BlockBuffer> block;
    std::shared_ptr<const VideoFormatDescription> format;
    SampleTiming timing;
    std::size_t size = 0;
};

// A ready sample of one frame over the whole block; the size must be the block's length.
std::int32_t create_ready_sample(std::shared_ptr<const BlockBuffer> block,
                                 std::shared_ptr<const VideoFormatDescription> format, const SampleTiming& timing,
                                 std::size_t size, std::optional<CompressedVideoSample>& sample);

// The frame's reference as given to decode_frame, a status, whether the decoder dropped the
// frame, and the decoded image (none when dropped or failed). Called on the session's thread.
using DecompressionOutputHandler = std::function<void(std::uint64_t frame_reference, std::int32_t status, bool dropped,
                                                      std::shared_ptr<const PixelBuffer> image)>;

class DecompressionSession {
public:
    virtual ~DecompressionSession() = default;

    virtual std::int32_t set_real_time(bool real_time) = 0;
    // Queues the sample; its output follows on the session's thread, in the order the samples
    // were queued, unless `dropped` is set, which means the decoder dropped the frame at once.
    virtual std::int32_t decode_frame(const CompressedVideoSample& sample, std::uint64_t frame_reference,
                                      bool& dropped) = 0;
    // After it returns no output arrives any more; outputs not yet handed over are discarded.
    virtual void invalidate() = 0;
};

struct DecoderSpecification {
    bool enable_hardware_acceleration = false;
    bool require_hardware_acceleration = false;
};

struct DestinationImageAttributes {
    std::uint32_t pixel_format = kPixelFormatBGRA;
};

class VideoDecompression {
public:
    virtual ~VideoDecompression() = default;

    virtual bool is_hardware_decode_supported(VideoCodecType codec) = 0;
    virtual std::int32_t create_session(std::shared_ptr<const VideoFormatDescription> format,
                                        const DecoderSpecification& specification,
                                        const DestinationImageAttributes& attributes, DecompressionOutputHandler output,
                                        std::unique_ptr<DecompressionSession>& session) = 0;
};

}  // namespace lumaris::platform
