#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gamestream_video_codec.hpp"
#include "video_decompression.hpp"

namespace lumaris::program {

// A failure of building a format description or a sample: a status of the platform (or -1) and
// the sentence that the decoder answers with.
struct VideoSampleError {
    static constexpr std::string_view domain = "MacOSGameStreamVideo";
    std::int64_t code = 0;
    std::string description;
};

// The format description of a stream from exactly its codec's parameter sets (H.264: SPS, PPS;
// H.265: VPS, SPS, PPS) with 4-byte NAL lengths. Pure; any thread.
std::expected<std::shared_ptr<const platform::VideoFormatDescription>, VideoSampleError> makeFormatDescription(
    GameStreamVideoCodec codec, const std::vector<std::vector<std::uint8_t>>& parameterSets);

// A ready sample of one frame holding its own copy of `data`, presented at frameIndex / fps for
// 1 / fps seconds. Pure; any thread.
std::expected<platform::CompressedVideoSample, VideoSampleError> makeSampleBuffer(
    std::span<const std::uint8_t> data, std::shared_ptr<const platform::VideoFormatDescription> format,
    std::int64_t frameIndex, std::int32_t fps);

}  // namespace lumaris::program
