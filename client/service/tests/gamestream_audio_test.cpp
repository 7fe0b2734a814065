/*
 * Checks how the Opus stage cuts PCM blocks of varying length into packets of 960 sample frames,
 * 20 ms at 48 kHz. Samples short of a packet stay queued for the next block, and a timeline
 * derived from the block times stamps the packets. The tests feed blocks through one stage per
 * test and watch the packet times and the queue, which counts samples of both channels. The last
 * one decodes the packets again to check the sound itself.
 */
#include "gamestream_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "opus_test_decoder.hpp"

namespace lumaris::service {
namespace {

using Samples = std::vector<std::int16_t>;

// Interleaved stereo of a 440 Hz tone, `frames` sample frames from `start`.
Samples tone(std::size_t frames, std::size_t start = 0) {
    // The phase follows the absolute frame index, so blocks with consecutive `start` values join
    // without a click.
    Samples samples;
    for (std::size_t i = start; i < start + frames; ++i) {
        const auto value = static_cast<std::int16_t>(
            9000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48'000.0));
        samples.push_back(value);
        samples.push_back(value);
    }
    return samples;
}

class OpusStage : public ::testing::Test {
protected:
    std::vector<StreamAudio> encode(const Samples& samples, std::uint64_t t, std::uint32_t rate = 48'000,
                                    std::uint16_t channels = 2) {
        // A refusal fails the test but still returns an empty list, so the helper can be used
        // inside expressions; tests that expect a refusal call the stage directly.
        auto packets = stage.encode_block(samples, t, rate, channels);
        EXPECT_TRUE(packets) << packets.error().message();
        return packets ? std::move(*packets) : std::vector<StreamAudio>{};
    }
    static std::vector<std::uint64_t> times(const std::vector<StreamAudio>& packets) {
        std::vector<std::uint64_t> result;
        for (const auto& packet : packets) result.push_back(packet.timestamp_us);
        return result;
    }

    GameStreamOpusStage stage = std::move(*GameStreamOpusStage::create());
};

TEST_F(OpusStage, TwoHalfFramesMakeOnePacketAtTheFirstBlocksTime) {
    // 480 frames are 10 ms, half a packet, so the first block is only queued.
    EXPECT_TRUE(encode(tone(480), 1'000'000).empty());
    const auto packets = encode(tone(480, 480), 1'010'000);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].timestamp_us, 1'000'000u);
    EXPECT_EQ(packets[0].samples_per_channel, 960u);
    EXPECT_EQ(stage.queued_samples(), 0u);
}

TEST_F(OpusStage, A100MillisecondBlockMakesFivePackets20MillisecondsApart) {
    // 4800 frames are five times 960, so nothing remains queued and each packet starts 20,000 µs
    // after the one before.
    const auto packets = encode(tone(4800), 500);
    EXPECT_EQ(times(packets), (std::vector<std::uint64_t>{500, 20'500, 40'500, 60'500, 80'500}));
}

TEST_F(OpusStage, TheTimelineToleratesFiveMillisecondsOfJitter) {
    // 15 ms blocks leave a remainder, so the packet after each block starts inside the previous one.
    EXPECT_TRUE(encode(tone(720), 0).empty());
    // The block was due at 15,000 and comes 5,000 late, which is still tolerated, so the packet
    // keeps time 0. Of the 1440 frames 960 leave, and the other 480 are the 960 samples checked
    // next.
    EXPECT_EQ(times(encode(tone(720, 720), 15'000 + 5'000)), (std::vector<std::uint64_t>{0}));
    ASSERT_EQ(stage.queued_samples(), 960u);
    // 5001 µs early: the queued 10 ms are dropped and the timeline starts again at this block.
    EXPECT_TRUE(encode(tone(720, 1440), 35'000 - 5'001).empty());
    // Just the new block's 720 stereo frames. Had the old 480 been kept, 1200 frames would have
    // been enough for a packet.
    EXPECT_EQ(stage.queued_samples(), 1440u);
    // Due at 44,999 after the restart and again exactly 5,000 late, so the packet carries the
    // restarted timeline's first time.
    EXPECT_EQ(times(encode(tone(720, 2160), 44'999 + 5'000)), (std::vector<std::uint64_t>{29'999}));
}

TEST_F(OpusStage, MalformedBlocksAreRefusedAndResetTheTimeline) {
    struct Case {
        Samples samples;
        std::uint32_t rate;
        std::uint16_t channels;
        const char* error;
    };
    const Case cases[] = {
        {{}, 48'000, 2, "GameStream PCM frame is empty"},
        {tone(480), 44'100, 2, "GameStream PCM must be 48 kHz, got 44100 Hz"},
        {tone(480), 48'000, 1, "GameStream PCM must be stereo, got 1 channel(s)"},
        {Samples(1921, 0), 48'000, 2, "GameStream PCM has 1921 sample(s), not whole 2-channel frames"},
    };
    for (const auto& c : cases) {
        encode(tone(480), 0);
        // Half a packet is queued before each bad block, so that the reset has something to clear.
        ASSERT_EQ(stage.queued_samples(), 960u);
        const auto refused = stage.encode_block(c.samples, 10'000, c.rate, c.channels);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.error);
        EXPECT_EQ(stage.queued_samples(), 0u);
        // The next block starts a timeline of its own.
        EXPECT_EQ(times(encode(tone(960), 70'000))[0], 70'000u);
    }
}

TEST_F(OpusStage, PacketsDecodeToTheToneAt48KilohertzStereo) {
    testing_support::OpusTestDecoder decoder;
    Samples decoded;
    for (int block = 0; block < 10; ++block) {
        // Each block is exactly one packet long, so the decoder sees ten packets in order.
        for (const auto& packet : encode(tone(960, 960 * block), 20'000u * block)) {
            ASSERT_EQ(decoder.decode(packet.data, &decoded), 960);
        }
    }
    ASSERT_EQ(decoded.size(), 2u * 9600);
    // Past the codec's start-up delay the tone comes back: loud, and the same on both channels.
    double energy = 0;
    // The first 4800 samples, 50 ms of stereo, are skipped. The step of 2 visits the left sample
    // of each pair.
    for (std::size_t i = 4800; i < decoded.size(); i += 2) {
        EXPECT_NEAR(decoded[i], decoded[i + 1], 600);
        energy += static_cast<double>(decoded[i]) * decoded[i];
    }
    // The divisor is the number of pairs visited, 7200. A sine of amplitude 9000 has an RMS of
    // about 6364, and the margin of 700 allows for lossy coding.
    const double rms = std::sqrt(energy / static_cast<double>((decoded.size() - 4800) / 2));
    EXPECT_NEAR(rms, 9000.0 / std::numbers::sqrt2, 700.0);
}

}  // namespace
}  // namespace lumaris::service
