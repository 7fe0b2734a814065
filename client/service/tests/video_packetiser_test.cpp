/*
 * Checks how a video frame becomes packets and when sending them should pause. plan_frame() picks
 * a layout from the frame size, the parity percentage and the two switches; the tests then read
 * each packet's header and payload from the plan. Expected sizes follow from 1166 frame bytes per
 * data shard, or 1168 per raw packet. Two recorded digests pin the exact bytes, and the last tests
 * cover the reuse of codes, the size limits and the pacing rules.
 */
#include "gamestream/video_packetiser.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>
#include <string>
#include <vector>

#include "gamestream/video_pacing.hpp"
#include "sha256.hpp"

namespace lumaris::service {
namespace {

// Gives 1, 8, 15 and so on modulo 256. Since 7 is odd, the pattern repeats only after 256 bytes,
// and neighbouring 1166-byte pieces start at different values, so a swapped or shifted piece
// shows.
std::vector<std::uint8_t> frame_of(std::size_t size) {
    std::vector<std::uint8_t> frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return frame;
}

// Reads the little-endian length at the start of a data shard: 1166 is stored as 0x8e, 0x04. Raw
// payloads and parity shards have no such prefix.
std::uint16_t piece_length(std::span<const std::uint8_t> shard) {
    return static_cast<std::uint16_t>(shard[0] | (shard[1] << 8));
}

struct LayoutCase {
    const char* name;
    std::size_t frame_size;
    std::uint8_t fec_percent;
    bool fec_enabled;
    bool multi_block;
    VideoLayout layout;
    std::size_t packets;
    std::size_t data_shards;    // header byte 14 of packet 0
    std::size_t parity_shards;  // header byte 15 of packet 0
};

// 100,000 bytes need 86 pieces of 1166; 20% of 86 is 17.2, rounded up to 18 parity shards, so 104
// packets. A single block's header gives 0 as its parity count. One block holds at most 255
// pieces, or 297,330 bytes, beside one parity shard. At 50% a multi-block chunk holds 170 pieces
// (198,220 bytes) plus 85 parity shards, so one byte more than 17 such chunks falls back to raw.
// The raw limit is 4096 packets of 1168 bytes.
const LayoutCase kLayouts[] = {
    {"one_byte_raw", 1, 20, false, false, VideoLayout::Raw, 1, 0, 0},
    {"one_piece", 1166, 20, true, false, VideoLayout::SingleBlock, 2, 1, 0},
    {"one_piece_and_a_byte", 1167, 20, true, false, VideoLayout::SingleBlock, 3, 2, 0},
    {"hundred_kb_at_20", 100'000, 20, true, false, VideoLayout::SingleBlock, 104, 86, 0},
    {"zero_percent_still_one_parity", 100'000, 0, true, false, VideoLayout::SingleBlock, 87, 86, 0},
    {"eighty_percent_is_fifty", 100'000, 80, true, false, VideoLayout::SingleBlock, 86 + 43, 86, 0},
    {"largest_single_block", 297'330, 20, true, false, VideoLayout::SingleBlock, 256, 255, 0},
    {"one_more_byte_multi_block", 297'331, 20, true, true, VideoLayout::MultiBlock, 2 * (128 + 26), 128, 26},
    {"one_more_byte_raw", 297'331, 20, true, false, VideoLayout::Raw, 255, 0, 0},
    {"four_hundred_kb_at_50", 400'000, 50, true, true, VideoLayout::MultiBlock, 519, 115, 58},
    {"beyond_seventeen_blocks", 17 * 198'220 + 1, 50, true, true, VideoLayout::Raw, 2886, 0, 0},
    {"largest_raw", 4'784'128, 20, false, false, VideoLayout::Raw, 4096, 0, 0},
};

TEST(VideoPacketiser, LayoutsShardCountsAndHeaderCounts) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        const auto frame = frame_of(c.frame_size);
        VideoPacketiser packetiser(c.fec_percent);
        const auto plan = packetiser.plan_frame(frame, c.fec_enabled, c.multi_block);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->layout(), c.layout);
        ASSERT_EQ(plan->packet_count(), c.packets);
        const auto first = plan->header(0, 9, 10, false);
        EXPECT_EQ(first.packet_count, c.packets);
        EXPECT_EQ(first.data_shards, c.data_shards);
        EXPECT_EQ(first.parity_shards, c.parity_shards);
        // Only raw payloads join back into the frame directly; shards also carry prefixes, padding
        // and parity.
        if (c.layout == VideoLayout::Raw) {
            std::vector<std::uint8_t> joined;
            for (std::size_t k = 0; k < plan->packet_count(); ++k) {
                const auto payload = plan->payload(k);
                joined.insert(joined.end(), payload.begin(), payload.end());
            }
            EXPECT_EQ(joined, frame);
        }
    }
}

TEST(VideoPacketiser, FlagsMarkFirstLastAndMultiBlockAcrossTheWholeFrame) {
    struct Case {
        std::size_t frame_size;
        bool fec;
        std::uint8_t first;
        std::uint8_t middle;
        std::uint8_t last;
    };
    // Bit 0x04 is set on each packet, 0x01 marks the first, 0x02 the last and 0x08 a multi-block
    // frame. First and last refer to the frame, not the block: packet 173 of the 400,000-byte
    // frame opens block 1 and still has 0x0c. A frame of one packet has both marks, giving 0x07.
    const Case cases[] = {
        {100'000, true, 0x05, 0x04, 0x06}, {400'000, true, 0x0d, 0x0c, 0x0e}, {5000, false, 0x05, 0x04, 0x06}};
    for (const Case& c : cases) {
        VideoPacketiser packetiser(50);
        const auto frame = frame_of(c.frame_size);
        const auto plan = packetiser.plan_frame(frame, c.fec, true);
        ASSERT_TRUE(plan.has_value());
        const std::size_t last = plan->packet_count() - 1;
        EXPECT_EQ(plan->header(0, 1, 2, true).flags, c.first) << c.frame_size;
        for (std::size_t k = 1; k < last; ++k) ASSERT_EQ(plan->header(k, 1, 2, true).flags, c.middle) << k;
        EXPECT_EQ(plan->header(last, 1, 2, true).flags, c.last) << c.frame_size;
    }
    VideoPacketiser packetiser(20);
    const auto one_byte = frame_of(1);
    const auto raw = packetiser.plan_frame(one_byte, false, false);
    const auto header = raw->header(0, 0x01020304, 99, false);
    EXPECT_EQ(header.flags, 0x07);
    EXPECT_EQ(header.frame_type, kOtherFrameType);
    EXPECT_EQ(header.shard_field, 0);
    EXPECT_EQ(header.frame_index, 0x01020304u);
    EXPECT_EQ(header.timestamp, 99u);
    EXPECT_EQ(raw->header(0, 0, 0, true).frame_type, kKeyframeType);
    EXPECT_EQ(raw->payload(0).size(), 1u);
}

TEST(VideoPacketiser, DataShardsCarryLengthPrefixedPiecesAndZeroPadding) {
    VideoPacketiser packetiser(20);
    const auto full = frame_of(1166);
    const auto one = packetiser.plan_frame(full, true, false);
    EXPECT_EQ(piece_length(one->payload(0)), 1166);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), one->payload(0).begin() + 2));

    const auto longer = frame_of(1167);
    const auto two = packetiser.plan_frame(longer, true, false);
    ASSERT_EQ(two->packet_count(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(two->payload(k).size(), kShardSize);
    EXPECT_EQ(piece_length(two->payload(0)), 1166);
    const auto second = two->payload(1);
    // The 1167th byte spills into a second shard, which is prefix, one byte, then zeros up to the
    // full shard size.
    EXPECT_EQ(piece_length(second), 1);
    EXPECT_EQ(second[2], longer.back());
    EXPECT_TRUE(std::all_of(second.begin() + 3, second.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(VideoPacketiser, MultiBlockFramesSplitIntoEqualChunksWithBlockNumberedShardFields) {
    VideoPacketiser packetiser(50);
    const auto frame = frame_of(400'000);
    const auto plan = packetiser.plan_frame(frame, true, true);
    ASSERT_EQ(plan->packet_count(), 519u);
    std::vector<std::size_t> chunk_sizes(3, 0);
    for (std::size_t k = 0; k < plan->packet_count(); ++k) {
        // A block is 115 data and 58 parity shards, 173 packets in all. Packet 200 is therefore
        // block 1, index 27, with shard field 27 + 512 = 539.
        const std::size_t block = k / 173;
        const std::size_t index = k % 173;
        const auto header = plan->header(k, 0, 0, false);
        ASSERT_EQ(header.shard_field, index + 512 * block) << k;
        ASSERT_EQ(header.data_shards, 115) << k;
        ASSERT_EQ(header.parity_shards, 58) << k;
        // Parity shards are skipped because their first two bytes are not a length. The chunk size
        // is 400,000 / 3 rounded up, 133,334, and the last chunk takes the remaining 133,332.
        if (index < 115) chunk_sizes[block] += piece_length(plan->payload(k));
    }
    EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{133'334, 133'334, 133'332}));
}

// Headers and payloads of every packet, recorded from the packetiser that viewers already
// decode. A larger frame of 0xff bytes goes first, so that anything it left behind would show.
TEST(VideoPacketiser, PacketsStayTheRecordedBytes) {
    struct Case {
        std::uint8_t percent;
        std::size_t frame_size;
        bool multi_block;
        std::size_t packets;
        const char* sha256;
    };
    const Case cases[] = {
        {20, 100'000, false, 104, "54819e82fdcb592452861d3f1f28e84ae9dc2242ceebfc26da43b73e27d93d71"},
        {50, 400'000, true, 519, "fe53d6c8a289ee3811cce9595fe57ec6ed44e4055915095e3092fbb24345804d"},
    };
    for (const Case& c : cases) {
        VideoPacketiser packetiser(c.percent);
        // The extra 3000 bytes change the shape too: 103,000 bytes need 89 data shards instead of
        // 86, so the earlier frame fills more packets than the one that is hashed.
        const std::vector<std::uint8_t> previous(c.frame_size + 3000, 0xff);
        ASSERT_TRUE(packetiser.plan_frame(previous, true, c.multi_block).has_value());

        const auto frame = frame_of(c.frame_size);
        const auto plan = packetiser.plan_frame(frame, true, c.multi_block);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        ASSERT_EQ(plan->packet_count(), c.packets);
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = 0; k < plan->packet_count(); ++k) {
            const auto header = plan->header(k, 7, 9, true).encode();
            bytes.insert(bytes.end(), header.begin(), header.end());
            bytes.insert(bytes.end(), plan->payload(k).begin(), plan->payload(k).end());
        }
        std::string digest;
        for (const auto byte : sha256(bytes)) digest += fmt::format("{:02x}", byte);
        EXPECT_EQ(digest, c.sha256) << c.frame_size;
    }
}

// Encoded frames wander in size; each shape's code is built once, not whenever the shape changes.
TEST(VideoPacketiser, FramesOfVaryingSizeBuildEachShapeOnce) {
    const auto codes = std::make_shared<ReedSolomonCodeCache>(ReedSolomonCodeCache::Limits{});
    VideoPacketiser packetiser(20, codes);
    // Cycling through the sizes makes the shape change on each of the 12 frames. A cache that kept
    // just the latest code would build 12 times instead of 3.
    const std::size_t sizes[] = {100'000, 101'500, 98'800};  // 86, 88 and 85 data shards
    for (int round = 0; round < 4; ++round) {
        for (const std::size_t size : sizes) ASSERT_TRUE(packetiser.plan_frame(frame_of(size), true, false));
    }
    EXPECT_EQ(codes->usage().builds, 3u);
}

TEST(VideoPacketiser, RawFramesBeyondFourThousandNinetySixPacketsFail) {
    VideoPacketiser packetiser(20);
    // One byte more than 4096 * 1168. With FEC on, the frame doesn't fit the blocks either and
    // falls back to raw, so both runs report 4097 packets.
    const auto frame = frame_of(4'784'129);
    for (const bool fec : {false, true}) {
        const auto plan = packetiser.plan_frame(frame, fec, true);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error(), "Video frame requires too many packets: 4097 (maximum 4096)");
    }
}

TEST(VideoPacketiser, ParityCountStaysWithinTheBlock) {
    struct Case {
        std::size_t data;
        std::uint8_t percent;
        std::size_t parity;
    };
    // The percentage is rounded up and gives at least one shard: 57.5 becomes 58, and 0% becomes
    // 1. Data and parity together stay within 256, so 200 data shards at 50% get 56 rather than
    // 100.
    const Case cases[] = {{1, 0, 1},     {1, 50, 1},   {86, 20, 18}, {115, 50, 58},
                          {200, 50, 56}, {255, 50, 1}, {170, 50, 85}};
    for (const Case& c : cases)
        EXPECT_EQ(parity_shard_count(c.data, c.percent), c.parity) << c.data << "@" << +c.percent;
}

TEST(VideoPacing, PausesOnlyInsideKeyframesAndLargeRawFrames) {
    using enum VideoLayout;
    struct Case {
        VideoLayout layout;
        bool keyframe;
        bool pace;
        std::size_t packets;
        std::size_t sleeps;
        std::size_t yields;
    };
    // Keyframes pause after every 64 packets, sleeping when paced and yielding when not. Raw
    // frames above 256 packets sleep whatever their type, every 64 packets when paced and every 32
    // when not, so 257 packets give 4 or 8 sleeps. Other frames go out without a pause.
    const Case cases[] = {
        {SingleBlock, true, true, 130, 2, 0},  // after packets 64 and 128
        {SingleBlock, true, false, 130, 0, 2},
        {MultiBlock, true, true, 519, 8, 0},
        {SingleBlock, false, true, 256, 0, 0},
        {MultiBlock, false, false, 519, 0, 0},
        {Raw, true, true, 300, 4, 0},
        {Raw, true, false, 256, 0, 3},  // 64, 128, 192; not after the last packet
        {Raw, true, false, 257, 8, 0},  // every 32
        {Raw, false, true, 256, 0, 0},
        {Raw, false, false, 257, 8, 0},
        {Raw, false, true, 257, 4, 0},
        {Raw, false, false, 64, 0, 0},
    };
    for (const Case& c : cases) {
        std::size_t sleeps = 0, yields = 0;
        // sent is the number of packets already sent, not an index, so it runs from 1 up to and
        // including the total.
        for (std::size_t sent = 1; sent <= c.packets; ++sent) {
            const auto pause = video_pause_after(c.layout, c.keyframe, c.pace, c.packets, sent);
            sleeps += pause == VideoPause::Sleep;
            yields += pause == VideoPause::Yield;
        }
        EXPECT_EQ(sleeps, c.sleeps) << static_cast<int>(c.layout) << c.keyframe << c.pace << " " << c.packets;
        EXPECT_EQ(yields, c.yields) << static_cast<int>(c.layout) << c.keyframe << c.pace << " " << c.packets;
    }
}

}  // namespace
}  // namespace lumaris::service
