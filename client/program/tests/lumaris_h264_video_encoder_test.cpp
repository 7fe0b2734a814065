/*
 * Tests the H.264 encoder that checks each frame against the size it was started with before
 * encoding it. Frames are built with exact row strides and buffers without slack, so a frame can
 * be wrong by a single byte per row. The encoder answers with numbers: 0 for success, -7 when it
 * is not started, and -1 for a refused frame or start. The last test checks that the engine's
 * factory hands out this encoder for H.264 once it has been installed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture_test_support.hpp"
#include "lumaris_h264_video_encoder.hpp"
#include "video_encoder_factory.hpp"

namespace lumaris::program {
namespace {

using webrtc::EncoderFrame;
using webrtc::VideoFrameType;

struct Strides {
    int y;
    int u;
    int v;
};

// A grey picture of that size whose planes have exactly these strides.
EncoderFrame picture(int width, int height, Strides strides) {
    // The chroma planes have half the height rounded up, so an odd last row keeps its colour. For
    // 1921x1080 with strides 1921, 961 and 961 the buffer is 1921 * 1080 + 1922 * 540 = 3112560
    // bytes, with the planes back to back.
    const int chromaHeight = (height + 1) / 2;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(
        std::size_t(strides.y) * height + std::size_t(strides.u + strides.v) * chromaHeight, 128);
    // The planes hold `bytes` as well, which keeps the three raw pointers valid for as long as the
    // frame lives.
    webrtc::I420Planes planes{width, height, {}, {strides.y, strides.u, strides.v}, bytes};
    planes.data[0] = bytes->data();
    planes.data[1] = planes.data[0] + std::size_t(strides.y) * height;
    planes.data[2] = planes.data[1] + std::size_t(strides.u) * chromaHeight;
    return {std::make_shared<webrtc::I420PlanesBuffer>(planes)};
}

EncoderFrame picture(int width, int height) {
    return picture(width, height, {width, (width + 1) / 2, (width + 1) / 2});
}

// Stands for a frame whose pixels cannot be converted, so the encoder has no size to compare.
class UnreadableBuffer final : public webrtc::EncoderFrameBuffer {
public:
    std::optional<webrtc::I420Planes> toI420() const override { return std::nullopt; }
};

int encode(LumarisH264VideoEncoder& encoder, const EncoderFrame& frame) {
    // A key frame is requested each time, so no result depends on an earlier frame.
    const VideoFrameType key = VideoFrameType::Key;
    return encoder.encode(frame, std::span(&key, 1));
}

webrtc::VideoEncoderSettings size(int width, int height) {
    return {static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 1000, 30};
}

TEST(LumarisH264VideoEncoder, EncodesOnlyBetweenAStartWithASizeAndTheRelease) {
    LumarisH264VideoEncoder encoder({"H264"});
    int encoded = 0;
    encoder.setEncodedImageCallback([&encoded](webrtc::EncodedImage image) { encoded += image.keyFrame ? 1 : 0; });

    EXPECT_EQ(encode(encoder, picture(64, 48)), -7) << "before a start";
    EXPECT_EQ(encoder.start(size(0, 48), 1), -1);
    // A refused start must not leave an encoder half set up: the next encode answers as if none
    // had been started.
    EXPECT_EQ(encode(encoder, picture(64, 48)), -7) << "a start without a width leaves it released";
    ASSERT_EQ(encoder.start(size(64, 48), 1), 0);
    EXPECT_EQ(encode(encoder, picture(64, 48)), 0);
    // The count is read right after encode returns, so the image must have been delivered by then.
    EXPECT_EQ(encoded, 1);
    EXPECT_EQ(encoder.release(), 0);
    EXPECT_EQ(encode(encoder, picture(64, 48)), -7) << "after the release";
}

TEST(LumarisH264VideoEncoder, RefusesFramesWhoseSizeOrRowsDoNotMatchTheStartedSize) {
    struct Case {
        const char* name;
        std::pair<int, int> encoderSize;
        EncoderFrame frame;
        int result;
    };
    // A width of 1921 needs chroma rows of (1921 + 1) / 2 = 961 bytes. Rounding down to 960 would
    // accept rows that are one byte too short, which is why the odd width is used for each stride
    // case. Pictures of another size are refused in both directions, even when their own rows are
    // complete.
    const std::vector<Case> cases = {
        {"odd width, chroma rows of half rounded up", {1921, 1080}, picture(1921, 1080, {1921, 961, 961}), 0},
        {"U rows one byte short", {1921, 1080}, picture(1921, 1080, {1921, 960, 961}), -1},
        {"V rows one byte short", {1921, 1080}, picture(1921, 1080, {1921, 961, 960}), -1},
        {"Y rows one byte short", {1921, 1080}, picture(1921, 1080, {1920, 961, 961}), -1},
        {"smaller picture", {1920, 1080}, picture(1280, 720), -1},
        {"larger picture", {640, 360}, picture(1280, 720), -1},
        {"unreadable picture", {640, 360}, {std::make_shared<UnreadableBuffer>()}, -1},
    };
    for (const auto& [name, encoderSize, frame, result] : cases) {
        SCOPED_TRACE(name);
        LumarisH264VideoEncoder encoder({"H264"});
        ASSERT_EQ(encoder.start(size(encoderSize.first, encoderSize.second), 2), 0);
        EXPECT_EQ(encode(encoder, frame), result);
    }
}

TEST(LumarisH264VideoEncoder, TheFirstRefusalAfterEachStartIsLogged) {
    testing::CaptureLogLines logs;
    LumarisH264VideoEncoder encoder({"H264"});
    const QString rejected = QStringLiteral("[LumarisH264] rejected unsafe frame 1280x720 for encoder 1920x1080");

    ASSERT_EQ(encoder.start(size(1920, 1080), 2), 0);
    EXPECT_EQ(encode(encoder, picture(1280, 720)), -1);
    EXPECT_EQ(encode(encoder, picture(1280, 720)), -1);
    EXPECT_EQ(logs.count(rejected), 1);

    // A new start allows one more log line. The unreadable frame takes it and is reported as 0x0,
    // so the 1280x720 frame after it stays silent and the count of its line remains 1.
    ASSERT_EQ(encoder.start(size(1920, 1080), 2), 0);
    EXPECT_EQ(encode(encoder, {std::make_shared<UnreadableBuffer>()}), -1);
    EXPECT_EQ(encode(encoder, picture(1280, 720)), -1);
    EXPECT_EQ(logs.count(QStringLiteral("[LumarisH264] rejected unsafe frame 0x0 for encoder 1920x1080")), 1);
    EXPECT_EQ(logs.count(rejected), 1);
}

TEST(LumarisH264EncoderSafety, TheEngineGetsTheGuardedEncoderForH264AndItsOwnForOtherCodecs) {
    installLumarisH264EncoderSafety();
    const auto h264 = webrtc::VideoEncoderFactory::createEncoder({webrtc::kH264CodecName});
    EXPECT_NE(dynamic_cast<LumarisH264VideoEncoder*>(h264.get()), nullptr);
    for (const char* codec : {"VP8", "H265"}) {
        // The pointers themselves are compared, so both calls must return the same encoder, or
        // both none.
        EXPECT_EQ(webrtc::VideoEncoderFactory::createEncoder({codec}),
                  webrtc::VideoEncoderFactory::createDefaultEncoder({codec}))
            << codec;
    }
}

}  // namespace
}  // namespace lumaris::program
