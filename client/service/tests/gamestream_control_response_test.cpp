/*
 * Checks how encode_response_plaintext turns an answer into bytes and which answers it refuses.
 * The expected bytes are written out in full: a tag, the request's sequence with its low byte
 * first, then the fields of that kind of answer. Every case uses the same sequence, and encoded
 * reduces the result to plain bytes for the layout tests, while the refusal test calls the encoder
 * itself to read its reason.
 */
#include "gamestream_control_actor/control_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaris::service {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Response = PortableGameStreamControlResponse;

constexpr std::uint32_t kGamestreamControlResponseSequence = 0xa1b2c3d4;

Bytes encoded(const Response& response) {
    const auto plaintext = encode_response_plaintext(kGamestreamControlResponseSequence, response);
    EXPECT_TRUE(plaintext) << (plaintext ? "" : std::string(plaintext.error()));
    // A failed encoding has been reported above; the empty fallback lets the caller's comparison
    // fail normally instead of dereferencing an error.
    return plaintext.value_or(Bytes{});
}

TEST(ControlResponse, EachAnswerHasItsExactLayout) {
    EXPECT_EQ(generic_ack_plaintext(kGamestreamControlResponseSequence), (Bytes{0x10, 0xd4, 0xc3, 0xb2, 0xa1}));
    EXPECT_EQ(encoded({Response::GenericAck{}}), generic_ack_plaintext(kGamestreamControlResponseSequence));
    // The last field, 1, travels first as a single byte, followed by 2560 as 00 0a and 1440 as a0
    // 05.
    EXPECT_EQ(encoded({Response::DisplayResolution{2560, 1440, 1}}),
              (Bytes{0x12, 0xd4, 0xc3, 0xb2, 0xa1, 0x01, 0x00, 0x0a, 0xa0, 0x05}));
    // The current size comes first, then a one-byte count, then six bytes per mode for width,
    // height and refresh. The bool of a mode is not sent, and a refresh of 0 is allowed.
    EXPECT_EQ(encoded({Response::DisplayModes{{{1920, 1080, 60, true}, {65535, 1, 0, false}}, {{1920, 1080}}}}),
              (Bytes{0x11, 0xd4, 0xc3, 0xb2, 0xa1, 0x80, 0x07, 0x38, 0x04, 0x02, 0x80,
                     0x07, 0x38, 0x04, 0x3c, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00}));
    // Without a current display its size is sent as zeros, so the layout stays the same: 5 + 4 + 1
    // = 10 bytes.
    EXPECT_EQ(encoded({Response::DisplayModes{{}, std::nullopt}}),
              (Bytes{0x11, 0xd4, 0xc3, 0xb2, 0xa1, 0, 0, 0, 0, 0}));
}

TEST(ControlResponse, QualityAnswersFollowTheRequestsProtocolVersion) {
    // Version 2 ends after the two 32-bit dimensions, 13 bytes in all. Version 3 adds bitrate and
    // frame rate for 21, here at their largest values.
    EXPECT_EQ(encoded({Response::Quality{1280, 720, 0, 0, GameStreamQualityProtocol::V2}}),
              (Bytes{0x13, 0xd4, 0xc3, 0xb2, 0xa1, 0x00, 0x05, 0, 0, 0xd0, 0x02, 0, 0}));
    EXPECT_EQ(
        encoded({Response::Quality{7680, 4320, 200000, 240, GameStreamQualityProtocol::V3}}),
        (Bytes{0x13, 0xd4, 0xc3, 0xb2, 0xa1, 0x00, 0x1e, 0, 0, 0xe0, 0x10, 0, 0, 0x40, 0x0d, 0x03, 0, 0xf0, 0, 0, 0}));
}

TEST(ControlResponse, TheFullestDisplayModesAnswerFits) {
    const std::vector<GameStreamDisplayMode> modes(255, GameStreamDisplayMode{800, 600, 60, false});
    // 255 is the most that the one-byte count can hold, and makes 10 + 1530 = 1540 bytes.
    EXPECT_EQ(encoded({Response::DisplayModes{modes, std::nullopt}}).size(), 10u + 6 * 255);
}

TEST(ControlResponse, AnswersThatCannotTravelAreRefused) {
    using enum GameStreamQualityProtocol;
    // A valid mode placed beside bad ones: the row with width 65536 in second place shows that
    // checking goes past the first mode. 65536 is the first number that no longer fits in 16 bits,
    // and 256 modes are one too many for the count.
    const GameStreamDisplayMode good{1920, 1080, 60, true};
    const struct {
        Response response;
        const char* reason;
    } cases[] = {
        {{Response::DisplayResolution{0, 1080, 1}}, "display response dimensions must be positive"},
        {{Response::DisplayResolution{1920, 0, 1}}, "display response dimensions must be positive"},
        {{Response::Quality{0, 720, 1, 1, V2}}, "quality dimensions are outside the protocol bounds"},
        {{Response::Quality{7681, 720, 1, 1, V3}}, "quality dimensions are outside the protocol bounds"},
        {{Response::Quality{1280, 4321, 1, 1, V3}}, "quality dimensions are outside the protocol bounds"},
        {{Response::Quality{1280, 720, 1000, 60, V1}}, "quality commit is unavailable for protocol v1"},
        {{Response::Quality{1280, 720, 0, 60, V3}}, "quality bitrate or FPS is outside the protocol bounds"},
        {{Response::Quality{1280, 720, 200001, 60, V3}}, "quality bitrate or FPS is outside the protocol bounds"},
        {{Response::Quality{1280, 720, 1000, 241, V3}}, "quality bitrate or FPS is outside the protocol bounds"},
        {{Response::DisplayModes{std::vector<GameStreamDisplayMode>(256, good), std::nullopt}},
         "too many display modes"},
        {{Response::DisplayModes{{good}, {{0, 1080}}}}, "current display dimensions must be positive"},
        {{Response::DisplayModes{{good, {65536, 1080, 60, false}}, std::nullopt}},
         "display mode width does not fit the wire"},
        {{Response::DisplayModes{{{1920, 65536, 60, false}}, std::nullopt}},
         "display mode height does not fit the wire"},
        {{Response::DisplayModes{{{1920, 1080, 65536, false}}, std::nullopt}}, "display refresh does not fit the wire"},
        {{Response::DisplayModes{{{1920, 0, 60, false}}, std::nullopt}}, "display mode dimensions must be positive"},
    };
    for (const auto& c : cases) {
        const auto plaintext = encode_response_plaintext(kGamestreamControlResponseSequence, c.response);
        ASSERT_FALSE(plaintext) << c.reason;
        EXPECT_EQ(plaintext.error(), c.reason);
    }
    // Version 2 carries no rates, so they are not judged.
    EXPECT_TRUE(
        encode_response_plaintext(kGamestreamControlResponseSequence, {Response::Quality{1280, 720, 0, 0, V2}}));
}

}  // namespace
}  // namespace lumaris::service
