/*
 * Drives the encoder's C interface from creation through setting changes and encoding to the
 * release of encoded records. The fixture installs a recording platform before an encoder exists,
 * so a test can make the compression session fail, drop or hold its output, then read back the
 * properties the encoder set on it. A session error that ends creation comes back unchanged, while
 * bad arguments, dropped frames and timeouts have codes of their own. Time stands still unless a
 * test advances the manual timers.
 */
#include <gtest/gtest.h>

#include <future>

#include "macos/vt_encoder.hpp"
#include "support/recording_platform.hpp"

namespace lumaris::native {
namespace {

using namespace std::chrono_literals;
using platform::CompressionProperty;
using platform::DataRateLimit;
using platform::kPixelFormatNV12FullRange;
using platform::PixelBuffer;

// Releases the handle even when a failed ASSERT leaves a test early. unique_ptr skips the deleter
// for null, so a refused creation needs no extra care.
struct EncoderDeleter {
    void operator()(LumarisVTEncoder* encoder) const { lumaris_vt_encoder_destroy(encoder); }
};
using Encoder = std::unique_ptr<LumarisVTEncoder, EncoderDeleter>;

class VtEncoderTest : public ::testing::Test {
protected:
    // Passes a fixed key frame interval of 600, which the configuration test reads back. A null
    // `status` is replaced by a local, so the C call has a place to write in either case.
    Encoder create(std::int32_t width, std::int32_t height, std::int32_t fps = 60, std::int32_t kbps = 2000,
                   std::int32_t codec = kLumarisVTCodecH264, std::int32_t* status = nullptr) {
        std::int32_t ignored = 0;
        return Encoder(lumaris_vt_encoder_create_for_pixel_format_and_codec(
            width, height, fps, kbps, 600, kPixelFormatNV12FullRange, codec, status ? status : &ignored));
    }

    // Looks at the session created last, so with several encoders it shows the newest one's limit.
    // If the property was not set, at() throws and the test fails.
    DataRateLimit data_rate_limit() const {
        return std::get<DataRateLimit>(
            platform.compression->newest_session_properties().at(CompressionProperty::DataRateLimits));
    }

    // Outlives the encoders, which are locals of the test bodies: installed before the first
    // creation, torn down after the last handle is gone.
    testing::RecordingPlatform platform;
};

TEST_F(VtEncoderTest, CreationRefusesBadArguments) {
    struct Case {
        const char* name;
        std::int32_t width;
        std::int32_t codec;
        std::uint32_t pixel_format;
    };
    // Each row spoils one argument and keeps the others acceptable, so the refusal can be traced
    // to it.
    for (const auto& [name, width, codec, format] :
         {Case{"width 0", 0, 1, kPixelFormatNV12FullRange}, Case{"codec 3", 64, 3, kPixelFormatNV12FullRange},
          Case{"pixel format yuvs", 64, 1, platform::four_char_code("yuvs")}}) {
        SCOPED_TRACE(name);
        std::int32_t status = 0;
        EXPECT_EQ(lumaris_vt_encoder_create_for_pixel_format_and_codec(width, 64, 30, 1000, 30, format, codec, &status),
                  nullptr);
        EXPECT_EQ(status, -20001);
    }
    std::int32_t status = 0;
    platform.compression->fail_next_create(-12908);
    EXPECT_EQ(lumaris_vt_encoder_create_for_pixel_format(64, 64, 30, 1000, 30, kPixelFormatNV12FullRange, &status),
              nullptr);
    EXPECT_EQ(status, -12908);
    platform.compression->fail_property(CompressionProperty::AllowOpenGOP, -12902);
    EXPECT_FALSE(create(64, 64, 30, 1000, kLumarisVTCodecH264, &status));
    EXPECT_EQ(status, -12902) << "configuration stops at the first failing property";
}

TEST_F(VtEncoderTest, ConfigurationAsksForARealTimeMainProfileStream) {
    std::int32_t status = 1;
    const auto encoder = create(64, 64, 30, 1500, kLumarisVTCodecHEVC, &status);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(status, 0);
    const auto properties = platform.compression->newest_session_properties();
    EXPECT_EQ(std::get<bool>(properties.at(CompressionProperty::RealTime)), true);
    EXPECT_EQ(std::get<bool>(properties.at(CompressionProperty::AllowFrameReordering)), false);
    EXPECT_EQ(std::get<bool>(properties.at(CompressionProperty::AllowOpenGOP)), false);
    EXPECT_EQ(std::get<platform::ProfileLevel>(properties.at(CompressionProperty::ProfileLevel)),
              platform::ProfileLevel::HEVCMainAutoLevel);
    EXPECT_EQ(std::get<std::int32_t>(properties.at(CompressionProperty::AverageBitRate)), 1'500'000);
    EXPECT_EQ(std::get<std::int32_t>(properties.at(CompressionProperty::MaxKeyFrameInterval)), 600);
}

TEST_F(VtEncoderTest, TheDataRateLimitAllowsTwoFrameIntervalsOrAtLeast200000Bytes) {
    struct Case {
        std::int32_t kbps;
        std::int32_t fps;
        std::int64_t limit;
    };
    // At 200,000 kbit/s and 60 fps a frame gets 25,000,000 / 60 = 416,666 whole bytes, doubled to
    // 833,332: rounding down comes before doubling. The last two rows sit on either side of a
    // switch: 42,667 kbit/s at 32 fps gives 166,667 bytes a frame and still the fixed 200,000,
    // while 26,667 at 20 fps gives 166,668 and the doubled 333,336. The expected limit is thus not
    // simply the larger of the two.
    for (const auto& [kbps, fps, limit] : {Case{20'000, 60, 200'000}, Case{200'000, 60, 833'332},
                                           Case{42'667, 32, 200'000}, Case{26'667, 20, 333'336}}) {
        SCOPED_TRACE(kbps);
        const auto encoder = create(64, 64, fps, kbps);
        ASSERT_TRUE(encoder);
        EXPECT_EQ(data_rate_limit(), (DataRateLimit{limit, 1.0 / fps}));
    }
    platform.compression->fail_property(CompressionProperty::DataRateLimits,
                                        platform::compression_status::kPropertyNotSupported);
    EXPECT_TRUE(create(64, 64)) << "an encoder without data-rate limits is usable";
}

TEST_F(VtEncoderTest, SettingsAreCheckedAndRenewTheDataRateLimit) {
    const auto encoder = create(64, 64, 60, 20'000);
    ASSERT_TRUE(encoder);
    // 2,147,484 kbit/s is 2,147,484,000 bit/s, just past the largest signed 32-bit value,
    // 2,147,483,647.
    EXPECT_EQ(lumaris_vt_encoder_set_bitrate(encoder.get(), 2'147'484), -20001);
    EXPECT_EQ(lumaris_vt_encoder_set_bitrate(encoder.get(), 0), -20001);
    EXPECT_EQ(lumaris_vt_encoder_set_bitrate(nullptr, 1000), -20001);
    EXPECT_EQ(data_rate_limit(), (DataRateLimit{200'000, 1.0 / 60})) << "a refused bit rate changes nothing";
    EXPECT_EQ(lumaris_vt_encoder_set_bitrate(encoder.get(), 200'000), 0);
    EXPECT_EQ(data_rate_limit(), (DataRateLimit{833'332, 1.0 / 60}));
    EXPECT_EQ(lumaris_vt_encoder_set_frame_rate(encoder.get(), 0, 1), -20001);
    EXPECT_EQ(lumaris_vt_encoder_set_frame_rate(encoder.get(), 30, 0), -20001);
    // The 200,000 kbit/s set above stay in force, so a frame now gets 25,000,000 / 30 = 833,333
    // bytes and the limit is twice that. The last argument becomes the key frame interval.
    EXPECT_EQ(lumaris_vt_encoder_set_frame_rate(encoder.get(), 30, 90), 0);
    EXPECT_EQ(data_rate_limit(), (DataRateLimit{1'666'666, 1.0 / 30}));
    EXPECT_EQ(std::get<std::int32_t>(
                  platform.compression->newest_session_properties().at(CompressionProperty::MaxKeyFrameInterval)),
              90);
}

TEST_F(VtEncoderTest, AnOddSizedEncoderTakesOnlyBuffersWithRoundedUpChromaPlanes) {
    const auto encoder = create(1921, 1080);
    ASSERT_TRUE(encoder);
    LumarisVTEncodedFrameV2 frame{kLumarisVTEncodedFrameSize};
    auto fitting = PixelBuffer::nv12(1921, 1080);
    // (1921 + 1) / 2 = 961. The refusals below mean something only if this buffer really has the
    // rounded-up width.
    ASSERT_EQ(fitting.planes[1].width, 961u);
    EXPECT_EQ(
        lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), std::make_shared<PixelBuffer>(fitting), 0, 0, &frame),
        0);
    EXPECT_EQ(frame.is_keyframe, 1);
    EXPECT_GT(frame.sps_length, 0u);
    EXPECT_EQ(frame.vps, nullptr);
    lumaris_vt_encoded_frame_v2_free(&frame);

    // Differs from the accepted buffer in chroma width alone, so the luma size cannot be what is
    // refused.
    auto narrow_chroma = fitting;
    narrow_chroma.planes[1].width = 960;
    EXPECT_EQ(lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), std::make_shared<PixelBuffer>(narrow_chroma), 0,
                                                        0, &frame),
              -20001);
    EXPECT_EQ(lumaris_vt_encoder_encode_pixel_buffer_v2(
                  encoder.get(), std::make_shared<PixelBuffer>(PixelBuffer::nv12(1920, 1080)), 0, 0, &frame),
              -20001);
}

TEST_F(VtEncoderTest, RecordsAreCheckedAndFreedSafely) {
    const auto encoder = create(64, 64);
    ASSERT_TRUE(encoder);
    const auto buffer = std::make_shared<PixelBuffer>(PixelBuffer::nv12(64, 64));
    LumarisVTEncodedFrameV2 small{87};
    EXPECT_EQ(lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), buffer, 0, 0, &small), -20001);
    EXPECT_EQ(lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), buffer, 0, 0, nullptr), -20001);
    LumarisVTEncodedFrameV2 frame{kLumarisVTEncodedFrameSize};
    ASSERT_EQ(lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), buffer, 0, 1, &frame), 0);
    EXPECT_EQ(frame.nal_length_size, 4u);
    lumaris_vt_encoded_frame_v2_free(&frame);
    // Releasing a record twice, or a null pointer, must do no harm. The data pointer is cleared
    // but the size stays, so the same record can be passed to the encoder again below.
    lumaris_vt_encoded_frame_v2_free(&frame);
    lumaris_vt_encoded_frame_v2_free(nullptr);
    EXPECT_EQ(frame.struct_size, kLumarisVTEncodedFrameSize);
    EXPECT_EQ(frame.data, nullptr);

    platform.compression->drop_next_frames(1);
    EXPECT_EQ(lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), buffer, 0, 0, &frame), -20005);
}

TEST_F(VtEncoderTest, AnOutputThatMissesItsHalfSecondLeavesTheEncoderUnusable) {
    const auto encoder = create(64, 64);
    ASSERT_TRUE(encoder);
    const auto buffer = std::make_shared<PixelBuffer>(PixelBuffer::nv12(64, 64));
    platform.compression->hold_outputs();
    LumarisVTEncodedFrameV2 frame{kLumarisVTEncodedFrameSize};
    // The call blocks until its output or the deadline arrives, so it needs a thread of its own
    // while this one moves the clock.
    auto encoding = std::async(std::launch::async, [&] {
        return lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), buffer, 0, 0, &frame);
    });
    // The half second counts from the moment its timer is scheduled. Advancing the clock before
    // that would use up the 499 ms too early, and the last millisecond would not reach the
    // deadline.
    ASSERT_TRUE(platform.timers->wait_for_pending(1));
    platform.timers->advance(499ms);
    EXPECT_EQ(encoding.wait_for(20ms), std::future_status::timeout);
    platform.timers->advance(1ms);
    EXPECT_EQ(encoding.get(), -20008);
    platform.compression->release_outputs();
    // The arguments here are fine for a working encoder. The timeout is permanent, even though the
    // held output has been released since.
    EXPECT_EQ(lumaris_vt_encoder_encode_pixel_buffer_v2(encoder.get(), buffer, 0, 0, &frame), -20008);
    EXPECT_EQ(lumaris_vt_encoder_set_bitrate(encoder.get(), 1000), -20008);
    EXPECT_EQ(lumaris_vt_encoder_set_frame_rate(encoder.get(), 30, 30), -20008);
    EXPECT_EQ(frame.data, nullptr) << "the late output reaches no record";
}

}  // namespace
}  // namespace lumaris::native
