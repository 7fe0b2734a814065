/*
 * Builds Opus decoders from identification headers and feeds them packets of a generated tone. The
 * header settles the sample rate and channel count, and a header the decoder does not support is
 * refused before a decoder exists. Decoding yields interleaved float samples or libopus's error
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "opus_packet_decoder.hpp"
#include "opus_tone.hpp"

namespace lumaris::platform {
namespace {

// The largest absolute sample over both channels, or 0 for an empty buffer.
float peak(const PcmBuffer& pcm) {
    float loudest = 0;
    for (const float sample : pcm.samples) loudest = std::max(loudest, std::abs(sample));
    return loudest;
}

TEST(OpusPacketDecoderTest, TheIdentificationHeaderChoosesTheStream) {
    const auto header = opus_identification_header(48'000, 2);
    // The rate is stored low byte first: 0x80, 0xBB, 0, 0 is 0xBB80, or 48,000. Version is at
    // offset 8, channel count at 9 and mapping family at 18, the offsets changed below.
    const std::vector<std::uint8_t> expected = {'O', 'p', 'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                                                0,   0,   0x80, 0xBB, 0,   0,   0,   0,   0};
    EXPECT_EQ(header, expected);
    const auto decoder = OpusPacketDecoder::make(header);
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_EQ((*decoder)->sample_rate(), 48'000u);
    EXPECT_EQ((*decoder)->channels(), 2u);

    // Changes one byte in a copy, so a refused case differs from the accepted header in that byte
    // alone.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto changed = header;
        changed[at] = value;
        return changed;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> header;
    } refused[] = {
        {"short", std::vector<std::uint8_t>(header.begin(), header.end() - 1)},
        {"other magic", with(0, 'o')},
        {"version 2", with(8, 2)},
        {"three channels", with(9, 3)},
        {"no channel", with(9, 0)},
        {"mapping family 1", with(18, 1)},
        {"44.1 kHz", opus_identification_header(44'100, 2)},
    };
    for (const auto& c : refused) EXPECT_FALSE(OpusPacketDecoder::make(c.header)) << c.name;
}

TEST(OpusPacketDecoderTest, APacketOfTheToneDecodesToTwentyMillisecondsOfSound) {
    auto decoder = OpusPacketDecoder::make(opus_identification_header(48'000, 2));
    ASSERT_TRUE(decoder);
    testing::OpusTone tone;
    PcmBuffer last;
    // One decoder takes the packets in order because Opus carries state from packet to packet. The
    // loudness is therefore judged on the fifth, not on the first.
    for (const auto& packet : tone.packets(5)) {
        ASSERT_FALSE(packet.empty());
        // 960 is the room in frames per channel, 20 ms at 48 kHz; two channels make 1920 samples.
        const auto pcm = (*decoder)->decode(packet, 960);
        ASSERT_TRUE(pcm) << pcm.error();
        EXPECT_EQ(pcm->frame_count, 960u);
        EXPECT_EQ(pcm->samples.size(), 1920u);
        last = *pcm;
    }
    EXPECT_GT(peak(last), 0.3f) << "the tone is heard once the decoder has settled";
}

TEST(OpusPacketDecoderTest, PacketsThatDoNotFitAreRefusedWithLibopusReason) {
    auto decoder = OpusPacketDecoder::make(opus_identification_header(48'000, 2));
    ASSERT_TRUE(decoder);
    testing::OpusTone tone;
    const auto packet = tone.next();
    // Room for 480 frames is half of what the 20 ms packet holds.
    const auto small = (*decoder)->decode(packet, 480);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "buffer too small");
    // A code-3 packet that claims 0 frames breaks the format.
    const std::vector<std::uint8_t> broken = {0x03, 0x00};
    const auto refused = (*decoder)->decode(broken, 960);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "corrupted stream");
}

}  // namespace
}  // namespace lumaris::platform
