/*
 * Tests the libavcodec-backed compression sessions with small synthetic pictures, and the switches
 * by which other tests provoke failures, drops and delays. Each test creates a session through the
 * fixture, submits frames and waits for what the output callback has collected. Frames carry a
 * reference number, which ties an output to the call that submitted it. Mutex and condition
 * variable guard the collected outputs, so the callback may run on another thread than the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "annex_b.hpp"
#include "avcodec_video_compression.hpp"
#include "pixel_conversion.hpp"
#include "synthetic_display_list.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// One call of the output callback, kept for later checks; `sample` is empty when the callback was
// given a null pointer.
struct Output {
    std::uint64_t reference = 0;
    std::int32_t status = 0;
    bool dropped = false;
    std::optional<EncodedSample> sample;
};

// Holds one session at a time along with the outputs it delivered. The outputs outlive a session:
// a test that creates a second one has to clear them itself if it counts from zero.
class CompressionTest : public ::testing::Test {
protected:
    std::int32_t create(VideoCodecType codec, std::uint32_t pixel_format = kPixelFormatNV12FullRange) {
        return compression.create_session(
            kWidth, kHeight, codec, {.require_hardware_acceleration = true}, {.pixel_format = pixel_format},
            [this](std::uint64_t reference, std::int32_t status, bool dropped, const EncodedSample* sample) {
                std::lock_guard lock(mutex);
                // The sample is copied, so the test can inspect it after the callback has
                // returned.
                outputs.push_back({reference, status, dropped, sample ? std::optional(*sample) : std::nullopt});
                changed.notify_all();
            },
            session);
    }

    std::shared_ptr<const PixelBuffer> picture(std::uint32_t format = kPixelFormatNV12FullRange) {
        // The synthetic main display is converted to the session's size, so its own dimensions do
        // not matter to the tests.
        const auto image = displays.create_image(displays.main_display());
        return std::make_shared<const PixelBuffer>(*PixelConverter().convert(*image, kWidth, kHeight, format));
    }

    std::int32_t encode(std::uint64_t reference, bool keyframe, bool* dropped_out = nullptr) {
        bool dropped = false;
        // `encode_frame` reports a drop through a reference, apart from its status: a dropped
        // frame can still return 0. The local variable serves callers that do not ask for it.
        const auto status = session->encode_frame(picture(), {}, {}, keyframe, reference, dropped);
        if (dropped_out != nullptr) *dropped_out = dropped;
        return status;
    }

    std::vector<Output> wait_for_outputs(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        // Running out of time is no failure here: the caller gets whatever has arrived and checks
        // the count. Tests that expect silence rely on this and pass a short limit.
        changed.wait_for(lock, limit, [&] { return outputs.size() >= count; });
        return outputs;
    }

    // The NAL units of a length-prefixed access unit; empty when the lengths do not add up.
    static std::vector<std::span<const std::uint8_t>> nal_units(const EncodedSample& sample) {
        std::vector<std::span<const std::uint8_t>> units;
        std::span<const std::uint8_t> rest(sample.data);
        while (!rest.empty()) {
            if (rest.size() < 4) return {};
            // The length is four bytes, most significant first: 0, 0, 1, 2 means 258 bytes of
            // payload, and the next unit starts 262 bytes further on.
            const std::size_t length = (std::size_t(rest[0]) << 24) | (rest[1] << 16) | (rest[2] << 8) | rest[3];
            // `rest` holds at least four bytes at this point, so the subtraction cannot wrap.
            if (length == 0 || length > rest.size() - 4) return {};
            units.push_back(rest.subspan(4, length));
            rest = rest.subspan(4 + length);
        }
        return units;
    }

    // 160 by 96 is exactly 10 by 6 H.264 macroblocks of 16 pixels, so that codec needs no
    // cropping.
    static constexpr std::int32_t kWidth = 160;
    static constexpr std::int32_t kHeight = 96;

    SyntheticDisplayList displays;
    AvcodecVideoCompression compression;
    std::unique_ptr<CompressionSession> session;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Output> outputs;
};

TEST_F(CompressionTest, EachFrameGivesOneLengthPrefixedAccessUnitWithItsParameterSetsApart) {
    struct Case {
        VideoCodecType codec;
        std::vector<std::uint8_t> parameter_set_types;
    };
    // NAL unit types of the parameter sets in the order they are expected: SPS and PPS for H.264;
    // VPS, SPS and PPS for HEVC.
    for (const auto& [codec, types] : {Case{VideoCodecType::H264, {7, 8}}, Case{VideoCodecType::HEVC, {32, 33, 34}}}) {
        SCOPED_TRACE(codec == VideoCodecType::HEVC ? "HEVC" : "H.264");
        // Without this the three H.264 outputs would satisfy the wait of the HEVC round at once.
        outputs.clear();
        ASSERT_EQ(create(codec), 0);
        ASSERT_EQ(session->set_property(CompressionProperty::RealTime, true), 0);
        ASSERT_EQ(session->set_property(CompressionProperty::AverageBitRate, std::int32_t{500'000}), 0);
        ASSERT_EQ(session->prepare_to_encode_frames(), 0);
        ASSERT_EQ(encode(11, false), 0);
        ASSERT_EQ(encode(12, false), 0);
        ASSERT_EQ(encode(13, true), 0);
        const auto produced = wait_for_outputs(3);
        ASSERT_EQ(produced.size(), 3u);
        // The first frame must be a sync frame although none was asked for, since nothing precedes
        // it to predict from; the third is one because `encode` requested it.
        const bool expected_sync[] = {true, false, true};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& output = produced[i];
            EXPECT_EQ(output.reference, 11 + i);
            EXPECT_EQ(output.status, 0);
            ASSERT_TRUE(output.sample);
            EXPECT_EQ(output.sample->not_sync, !expected_sync[i]);
            const auto units = nal_units(*output.sample);
            ASSERT_FALSE(units.empty());
            for (const auto unit : units) {
                const auto type = nal_unit_type(unit, codec == VideoCodecType::HEVC);
                // Parameter sets belong to the sample's separate list, so finding one of their
                // types among the frame's own units is an error.
                EXPECT_TRUE(std::ranges::find(types, type) == types.end()) << "no parameter set inside a frame";
            }
            const auto first = output.sample->parameter_set(0);
            EXPECT_EQ(first.status, 0);
            EXPECT_EQ(first.count, types.size());
            EXPECT_EQ(first.nal_length_size, 4u);
            for (std::size_t set = 0; set < types.size(); ++set) {
                EXPECT_EQ(nal_unit_type(output.sample->parameter_set(set).bytes, codec == VideoCodecType::HEVC),
                          types[set]);
            }
            // One index past the last set has to fail: 2 for H.264, 3 for HEVC.
            EXPECT_NE(output.sample->parameter_set(types.size()).status, 0);
        }
        session->invalidate();
    }
}

TEST_F(CompressionTest, ABgraSessionTakesBgraImages) {
    ASSERT_EQ(create(VideoCodecType::H264, kPixelFormatBGRA), 0);
    bool dropped = true;
    ASSERT_EQ(session->encode_frame(picture(kPixelFormatBGRA), {}, {}, false, 1, dropped), 0);
    const auto produced = wait_for_outputs(1);
    ASSERT_EQ(produced.size(), 1u);
    EXPECT_EQ(produced[0].status, 0);
    EXPECT_TRUE(produced[0].sample);
}

TEST_F(CompressionTest, TestsCanFailCreationAPropertyOrTheEncoderList) {
    compression.fail_next_create(-12915);
    EXPECT_EQ(create(VideoCodecType::H264), -12915);
    // The injected failure applies to one creation; the same call now succeeds and gives the
    // session used below.
    ASSERT_EQ(create(VideoCodecType::H264), 0);

    compression.fail_property(CompressionProperty::DataRateLimits, compression_status::kPropertyNotSupported);
    EXPECT_EQ(session->set_property(CompressionProperty::DataRateLimits, DataRateLimit{200'000, 1.0 / 60}),
              compression_status::kPropertyNotSupported);
    // This property takes a 32-bit integer, so a `bool` is refused for its type, while 60 is
    // accepted on the next line.
    EXPECT_EQ(session->set_property(CompressionProperty::ExpectedFrameRate, true), compression_status::kParameterError);
    EXPECT_EQ(session->set_property(CompressionProperty::ExpectedFrameRate, std::int32_t{60}), 0);
    EXPECT_EQ(
        std::get<std::int32_t>(compression.newest_session_properties().at(CompressionProperty::ExpectedFrameRate)), 60);

    std::vector<EncoderListEntry> encoders;
    ASSERT_EQ(compression.copy_encoder_list(encoders), 0);
    ASSERT_EQ(encoders.size(), 2u);
    EXPECT_EQ(encoders[0].name, "libx264");
    EXPECT_EQ(encoders[1].name, "libx265");
    compression.hide_encoder(VideoCodecType::HEVC);
    ASSERT_EQ(compression.copy_encoder_list(encoders), 0);
    EXPECT_EQ(encoders.size(), 1u);
    // Hiding an encoder affects creation as well as the list.
    EXPECT_EQ(create(VideoCodecType::HEVC), compression_status::kCouldNotFindEncoder);
    compression.fail_encoder_list(-1);
    EXPECT_EQ(compression.copy_encoder_list(encoders), -1);
}

TEST_F(CompressionTest, TestsCanDropFramesAndHoldOutputsBack) {
    ASSERT_EQ(create(VideoCodecType::H264), 0);
    compression.drop_next_frames(1);
    bool dropped = false;
    // The drop shows in the flag, not in the status.
    ASSERT_EQ(encode(1, false, &dropped), 0);
    EXPECT_TRUE(dropped);

    compression.hold_outputs();
    ASSERT_EQ(encode(2, false, &dropped), 0);
    EXPECT_FALSE(dropped);
    // Nothing may have arrived for either frame: the first was dropped and the second is held
    // back.
    EXPECT_TRUE(wait_for_outputs(1, 100ms).empty());
    compression.release_outputs();
    const auto produced = wait_for_outputs(1);
    ASSERT_EQ(produced.size(), 1u);
    // Reference 2 comes first, which shows that the dropped frame gave no output even after the
    // release.
    EXPECT_EQ(produced[0].reference, 2u);
    EXPECT_EQ(compression.outputs(), 1u);

    compression.hold_outputs();
    ASSERT_EQ(encode(3, false), 0);
    session->invalidate();
    // Asking for two outputs makes the wait last its full 50 ms; the single one found is still
    // that of frame 2.
    EXPECT_EQ(wait_for_outputs(2, 50ms).size(), 1u) << "an invalidated session hands nothing over";
}

TEST_F(CompressionTest, ImagesOfAnotherSizeAreRefused) {
    ASSERT_EQ(create(VideoCodecType::H264), 0);
    bool dropped = false;
    // Two pixels too wide, which keeps the width even for NV12's halved chroma, so that the size
    // mismatch is what gets refused.
    const auto wrong = std::make_shared<const PixelBuffer>(PixelBuffer::nv12(kWidth + 2, kHeight));
    EXPECT_EQ(session->encode_frame(wrong, {}, {}, false, 1, dropped), compression_status::kParameterError);
}

}  // namespace
}  // namespace lumaris::platform
