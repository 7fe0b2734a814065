/*
 * Builds the inputs of a decoder: a checked format description, a block of bytes and a sample that
 * ties the two together. A caller creates the block, fills it through replace_data and passes it
 * with the format to create_ready_sample. Failures come back as status codes, and the output
 * argument is then left as it was.
 */
#include "video_decompression.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "annex_b.hpp"

namespace lumaris::platform {

std::int32_t create_video_format_description(VideoCodecType codec,
                                             std::span<const std::span<const std::uint8_t>> parameter_sets,
                                             std::uint32_t nal_unit_header_length,
                                             std::shared_ptr<const VideoFormatDescription>& description) {
    // NAL unit types in the required order: SPS and PPS for H.264; VPS, SPS and PPS for HEVC.
    static constexpr std::array<std::uint8_t, 2> kH264Types{7, 8};
    static constexpr std::array<std::uint8_t, 3> kHevcTypes{32, 33, 34};
    const bool hevc = codec == VideoCodecType::HEVC;
    const std::span<const std::uint8_t> expected = hevc ? std::span<const std::uint8_t>(kHevcTypes) : kH264Types;
    if (parameter_sets.size() != expected.size()) return decompression_status::kFormatInvalidParameter;
    if (nal_unit_header_length != 1 && nal_unit_header_length != 2 && nal_unit_header_length != 4) {
        return decompression_status::kFormatInvalidParameter;
    }
    auto made = std::make_shared<VideoFormatDescription>();
    made->codec = codec;
    made->nal_unit_header_length = nal_unit_header_length;
    for (std::size_t i = 0; i < parameter_sets.size(); ++i) {
        const auto set = parameter_sets[i];
        if (set.empty() || nal_unit_type(set, hevc) != expected[i])
            return decompression_status::kFormatInvalidParameter;
        made->parameter_sets.emplace_back(set.begin(), set.end());
    }
    // Handed over only after the last set passed, so a caller never sees a half-filled
    // description.
    description = std::move(made);
    return decompression_status::kOk;
}

std::int32_t BlockBuffer::create(std::size_t length, std::shared_ptr<BlockBuffer>& block) {
    if (length == 0) return decompression_status::kBlockBadLength;
    try {
        // The constructor is private, out of reach of std::make_shared.
        block.reset(new BlockBuffer(length));
    } catch (const std::bad_alloc&) {
        return decompression_status::kBlockAllocationFailed;
    }
    return decompression_status::kOk;
}

std::int32_t BlockBuffer::replace_data(std::span<const std::uint8_t> source, std::size_t offset) {
    // Subtracting after the offset check avoids an overflowing sum: in a block of 10 at offset 8,
    // 3 bytes exceed the 2 left and are refused.
    if (offset > bytes_.size() || source.size() > bytes_.size() - offset) return decompression_status::kBlockBadOffset;
    std::ranges::copy(source, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return decompression_status::kOk;
}

std::int32_t create_ready_sample(std::shared_ptr<const BlockBuffer> block,
                                 std::shared_ptr<const VideoFormatDescription> format, const SampleTiming& timing,
                                 std::size_t size, std::optional<CompressedVideoSample>& sample) {
    if (!block || !format || size != block->data().size()) return decompression_status::kSampleRequiredParameterMissing;
    sample = CompressedVideoSample{std::move(block), std::move(format), timing, size};
    return decompression_status::kOk;
}

}  // namespace lumaris::platform
