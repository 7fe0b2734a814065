/*
 * Feeds flat grey pictures to the encoder at one even and one odd size and checks what comes back
 * through its callback. The pictures are built in memory, and the returned units are scanned for
 * NAL types to see what a key frame contains. Images are counted right after the encode calls with
 * no wait between, so the test relies on each image being delivered before encode returns.
 */
#include "h264_video_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace lumaris::webrtc {
namespace {

// A grey picture of that size with tightly packed planes.
EncoderFrame picture(int width, int height) {
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    // Chroma sides round up, so 33x17 gets 17x9 chroma planes: 561 + 2 * 153 = 867 bytes. Rounding
    // down would leave the last odd column and row without chroma.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(
        std::size_t(width) * height + 2 * std::size_t(chromaWidth) * chromaHeight, 128);
    // The plane pointers set below point into this vector, so the planes carry its shared pointer
    // to keep the bytes alive.
    I420Planes planes{width, height, {}, {width, chromaWidth, chromaWidth}, bytes};
    planes.data[0] = bytes->data();
    planes.data[1] = planes.data[0] + std::size_t(width) * height;
    planes.data[2] = planes.data[1] + std::size_t(chromaWidth) * chromaHeight;
    return {std::make_shared<I420PlanesBuffer>(planes)};
}

// NAL unit types of an Annex-B access unit.
std::vector<int> nalTypes(const std::vector<std::uint8_t>& unit) {
    std::vector<int> types;
    for (std::size_t at = 0; at + 3 < unit.size(); ++at) {
        // A four-byte start code matches too, from its second zero. The low five bits of the next
        // byte are the type: 0x67 gives 7.
        if (unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 1) types.push_back(unit[at + 3] & 0x1f);
    }
    return types;
}

TEST(H264VideoEncoder, EncodesPicturesOfItsSizeOddOnesTooAndRefusesOthers) {
    for (const auto& [width, height] : {std::pair(64, 48), std::pair(33, 17)}) {
        SCOPED_TRACE(width);
        H264VideoEncoder encoder({kH264CodecName});
        std::vector<EncodedImage> images;
        encoder.setEncodedImageCallback([&images](EncodedImage image) { images.push_back(std::move(image)); });
        const VideoFrameType delta = VideoFrameType::Delta;
        EXPECT_EQ(encoder.encode(picture(width, height), std::span(&delta, 1)), video_codec_result::kUninitialized);

        ASSERT_EQ(encoder.start({std::uint16_t(width), std::uint16_t(height), 500, 30}, 1), video_codec_result::kOk);
        for (int frame = 0; frame < 3; ++frame) {
            EXPECT_EQ(encoder.encode(picture(width, height), std::span(&delta, 1)), video_codec_result::kOk);
        }
        // The refused picture must add no image, which the count of three below confirms.
        EXPECT_EQ(encoder.encode(picture(width + 2, height), std::span(&delta, 1)), video_codec_result::kError);
        ASSERT_EQ(images.size(), 3u);
        EXPECT_TRUE(images.front().keyFrame);
        const auto first = nalTypes(images.front().data);
        EXPECT_NE(std::ranges::find(first, 7), first.end()) << "the key frame carries its sequence parameters";
        EXPECT_FALSE(images.back().keyFrame);

        const VideoFrameType key = VideoFrameType::Key;
        EXPECT_EQ(encoder.encode(picture(width, height), std::span(&key, 1)), video_codec_result::kOk);
        EXPECT_TRUE(images.back().keyFrame) << "a requested key frame";
    }
}

}  // namespace
}  // namespace lumaris::webrtc
