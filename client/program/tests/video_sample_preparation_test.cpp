/*
 * Checks the two steps that turn an encoded unit into something the decoder accepts: building a
 * format description from parameter sets, then wrapping the bytes in a timed sample. The second
 * step needs the result of the first. Failures are compared by code and text, which tell a
 * keyframe lacking sets from sets the platform turned down.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_sample_preparation.hpp"

namespace lumaris::program {
namespace {

using Sets = std::vector<std::vector<std::uint8_t>>;

// The order within each list matters: the same two h264 sets swapped are refused by the platform
// in the last failure case below.
const Sets kH264Sets{{0x67, 0x42}, {0x68, 0xCE}};
const Sets kH265Sets{{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};

TEST(VideoSamplePreparation, FormatDescriptionsNeedTheCodecsParameterSets) {
    // The first two cases lack a set and expect -1. The third has both h264 sets but in the wrong
    // order, so it expects the platform's own status, repeated in the text.
    const struct {
        const char* name;
        GameStreamVideoCodec codec;
        Sets sets;
        std::int64_t code;
        std::string description;
    } failures[] = {
        {"h265 without VPS",
         GameStreamVideoCodec::h265,
         {{0x42, 0x01}, {0x44, 0x01}},
         -1,
         "The keyframe is missing required h265 parameter sets"},
        {"h264 with SPS only",
         GameStreamVideoCodec::h264,
         {{0x67, 0x42}},
         -1,
         "The keyframe is missing required h264 parameter sets"},
        {"h264 sets the platform refuses",
         GameStreamVideoCodec::h264,
         {{0x68, 0xCE}, {0x67, 0x42}},
         platform::decompression_status::kFormatInvalidParameter,
         "Unable to build the h264 format description (OSStatus -12710)"},
    };
    for (const auto& failure : failures) {
        const auto made = makeFormatDescription(failure.codec, failure.sets);
        ASSERT_FALSE(made) << failure.name;
        EXPECT_EQ(made.error().code, failure.code) << failure.name;
        EXPECT_EQ(made.error().description, failure.description) << failure.name;
    }
    EXPECT_EQ(VideoSampleError::domain, "MacOSGameStreamVideo");

    const auto h264 = makeFormatDescription(GameStreamVideoCodec::h264, kH264Sets);
    ASSERT_TRUE(h264);
    EXPECT_EQ((*h264)->codec, platform::VideoCodecType::H264);
    EXPECT_EQ((*h264)->parameter_sets, kH264Sets);
    EXPECT_EQ((*h264)->nal_unit_header_length, 4u);
    const auto h265 = makeFormatDescription(GameStreamVideoCodec::h265, kH265Sets);
    ASSERT_TRUE(h265);
    EXPECT_EQ((*h265)->codec, platform::VideoCodecType::HEVC);
}

TEST(VideoSamplePreparation, SamplesOwnTheirBytesAndAreTimedByFrameIndexAndRate) {
    const auto format = makeFormatDescription(GameStreamVideoCodec::h264, kH264Sets);
    ASSERT_TRUE(format);
    // One unit behind a four-byte big-endian length: 0, 0, 0, 2 announces the two bytes that
    // follow. This matches the header length of 4 checked in the test above.
    std::vector<std::uint8_t> data{0, 0, 0, 2, 0x65, 0x88};
    const auto sample = makeSampleBuffer(data, *format, 120, 60);
    ASSERT_TRUE(sample);
    // Overwrites the source after the sample is made. A sample that only pointed at these bytes
    // would now show 0xEE.
    data.assign(data.size(), 0xEE);
    EXPECT_EQ(std::vector<std::uint8_t>(sample->block->data().begin(), sample->block->data().end()),
              (std::vector<std::uint8_t>{0, 0, 0, 2, 0x65, 0x88}));
    EXPECT_EQ(sample->size, 6u);
    EXPECT_EQ(sample->format, *format);
    const auto& timing = sample->timing;
    EXPECT_TRUE(timing.presentation_time.valid);
    // 120 / 60 gives 2 seconds. Together with the zero remainder below, this holds for whatever
    // timescale the sample uses.
    EXPECT_EQ(timing.presentation_time.value / timing.presentation_time.timescale, 2) << "120 frames at 60 fps";
    EXPECT_EQ(timing.presentation_time.value % timing.presentation_time.timescale, 0);
    // One frame lasts 1/60 of a second, taken from the rate and not from the frame index.
    EXPECT_EQ(timing.duration.value, 1);
    EXPECT_EQ(timing.duration.timescale, 60);
    EXPECT_FALSE(timing.decode_time.valid);

    // An empty unit must come back as an error with a nonzero code, not as a sample of size zero.
    const auto empty = makeSampleBuffer({}, *format, 0, 30);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().description, "Unable to allocate a compressed video block");
    EXPECT_NE(empty.error().code, 0);
}

}  // namespace
}  // namespace lumaris::program
