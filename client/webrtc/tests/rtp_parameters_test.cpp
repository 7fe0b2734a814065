/*
 * Checks how encodingTargets turns the sender's RTP parameters into a bitrate, frame rate and
 * scale for the encoder, and that it answers InvalidParameters for values it does not accept.
 */
#include "rtp_parameters.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

RtpParameters oneEncoding(RtpEncodingParameters encoding) {
    return RtpParameters{{encoding}, {}};
}

TEST(EncodingTargets, MapTheSingleEncodingOntoEncoderRateAndScale) {
    // With nothing set, the fallback of 4000 kbit/s is used, the frame rate stays unset and the
    // picture keeps its size.
    const auto defaults = encodingTargets(oneEncoding({}), 4000);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->bitrateKbps, 4000);
    EXPECT_FALSE(defaults->maxFramerate);
    EXPECT_DOUBLE_EQ(defaults->scaleDownBy, 1.0);

    // The encoding gives bits per second and the result is in kbit/s: 2,500,000 becomes 2500. The
    // frame rate becomes a whole number, 29.97 giving 30, where cutting off the fraction would
    // give 29.
    const auto set = encodingTargets(oneEncoding({2'500'000, 29.97, 2.0}), 4000);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->bitrateKbps, 2500);
    EXPECT_EQ(set->maxFramerate, 30);
    EXPECT_DOUBLE_EQ(set->scaleDownBy, 2.0);
}

TEST(EncodingTargets, RefuseValuesOutsideTheirRanges) {
    // Each single-encoding row sets one field and leaves the others unset, so the refusal can be
    // put down to that field.
    const std::vector<std::pair<const char*, RtpParameters>> refused = {
        {"no encoding", RtpParameters{}},
        {"two encodings", RtpParameters{{RtpEncodingParameters{}, RtpEncodingParameters{}}, {}}},
        {"bitrate below 1 kbit/s", oneEncoding({999, {}, {}})},
        {"bitrate above 1 Gbit/s", oneEncoding({1'000'000'001, {}, {}})},
        {"frame rate 0", oneEncoding({{}, 0.0, {}})},
        {"frame rate 241", oneEncoding({{}, 241.0, {}})},
        {"frame rate not finite", oneEncoding({{}, std::numeric_limits<double>::infinity(), {}})},
        {"upscaling", oneEncoding({{}, {}, 0.5})},
        {"scale not a number", oneEncoding({{}, {}, std::numeric_limits<double>::quiet_NaN()})},
    };
    for (const auto& [name, parameters] : refused) {
        const auto result = encodingTargets(parameters, 4000);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().code, ErrorCode::InvalidParameters) << name;
    }
}

}  // namespace
}  // namespace lumaris::webrtc
