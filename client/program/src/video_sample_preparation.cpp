/*
 * Wraps encoded video for the platform decoder in two stages: parameter sets become a format
 * description, which then goes into the sample built for a frame. Both functions share no state,
 * and both turn a failed platform call or a missing result object into a VideoSampleError.
 */
#include "video_sample_preparation.hpp"

namespace lumaris::program {
namespace {

// Must match the length prefix in front of each NAL unit of the frame data, or the decoder would
// split the frame in the wrong places.
constexpr std::uint32_t kNalLengthSize = 4;

}  // namespace

std::expected<std::shared_ptr<const platform::VideoFormatDescription>, VideoSampleError> makeFormatDescription(
    GameStreamVideoCodec codec, const std::vector<std::vector<std::uint8_t>>& parameterSets) {
    const std::string name(rawValue(codec));
    const std::size_t required = codec == GameStreamVideoCodec::h265 ? 3 : 2;
    // The count must match exactly: two sets for H.265 end here with code -1, before the platform
    // is called.
    if (parameterSets.size() != required) {
        return std::unexpected(VideoSampleError{-1, "The keyframe is missing required " + name + " parameter sets"});
    }
    // These spans only borrow the caller's bytes, so parameterSets must stay unchanged until the
    // call below returns.
    const std::vector<std::span<const std::uint8_t>> sets(parameterSets.begin(), parameterSets.end());
    std::shared_ptr<const platform::VideoFormatDescription> description;
    const auto status = platform::create_video_format_description(codecType(codec), sets, kNalLengthSize, description);
    if (status != platform::decompression_status::kOk || !description) {
        return std::unexpected(VideoSampleError{
            status, "Unable to build the " + name + " format description (OSStatus " + std::to_string(status) + ")"});
    }
    return description;
}

std::expected<platform::CompressedVideoSample, VideoSampleError> makeSampleBuffer(
    std::span<const std::uint8_t> data, std::shared_ptr<const platform::VideoFormatDescription> format,
    std::int64_t frameIndex, std::int32_t fps) {
    std::shared_ptr<platform::BlockBuffer> block;
    auto status = platform::BlockBuffer::create(data.size(), block);
    if (status != platform::decompression_status::kOk || !block) {
        return std::unexpected(VideoSampleError{status, "Unable to allocate a compressed video block"});
    }
    // A null pointer becomes -1 here and never reaches replace_data.
    status = data.data() == nullptr ? -1 : block->replace_data(data, 0);
    if (status != platform::decompression_status::kOk) {
        return std::unexpected(VideoSampleError{status, "Unable to copy the compressed video block"});
    }
    // Times are fractions over fps: frame 120 at 60 fps is presented at 120/60 = 2 s and lasts
    // 1/60 s.
    const platform::SampleTiming timing{
        .duration = {1, fps, true, true},
        .presentation_time = {frameIndex, fps, true, true},
        .decode_time = {},
    };
    std::optional<platform::CompressedVideoSample> sample;
    // Block and format are given away here; neither may be used after this call.
    status = platform::create_ready_sample(std::move(block), std::move(format), timing, data.size(), sample);
    if (status != platform::decompression_status::kOk || !sample) {
        return std::unexpected(VideoSampleError{status, "Unable to create a compressed video sample"});
    }
    return std::move(*sample);
}

}  // namespace lumaris::program
