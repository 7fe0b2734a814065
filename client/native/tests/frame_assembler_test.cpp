/*
 * Feeds video shards to the frame assembler and checks what comes out and what is counted. A shard
 * first passes the admission test, is then stored with its frame, and a frame that completes,
 * directly or by parity repair, goes to the shared ReceiverOutput, from which take_all drains it.
 * The same output holds the statistics, so both are read under its lock. Frames given up through
 * contradiction, age, window or byte budget are counted as incomplete and put the receiver into
 * recovery until a key frame completes. Time and the stop flag are set by the tests.
 */
#include "gamestream_video_receiver/frame_assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string_view>

#include "receiver_test_support.hpp"

namespace lumaris::native {
namespace {

using service::VideoPacketHeader;
using testing_support::Bytes;
using testing_support::ManualClock;
using testing_support::random_bytes_of;
using namespace std::chrono_literals;

// Owns its payload, so a shard can outlive the plan it was cut from and be reordered, dropped or
// sent twice.
struct Shard {
    VideoPacketHeader header;
    Bytes payload;
};

// A single-block shard header: `field` is the data-shard count, 0 for a frame without parity.
VideoPacketHeader single_block(std::uint32_t index, std::uint16_t shard, std::uint16_t count, std::uint16_t field,
                               bool keyframe = false) {
    // The 16-bit field is split over the two bytes that multi-block headers use separately for
    // data and parity counts: 2 becomes 2 and 0, and 300 would become 44 and 1. The timestamp
    // follows from the index, so shards of one frame agree on it.
    return {.flags = service::video_flags::kAlwaysSet,
            .frame_type = keyframe ? service::kKeyframeType : service::kOtherFrameType,
            .shard_field = shard,
            .frame_index = index,
            .timestamp = index * 3000,
            .packet_count = count,
            .data_shards = static_cast<std::uint8_t>(field),
            .parity_shards = static_cast<std::uint8_t>(field >> 8)};
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A parity-block data shard: the piece's u16 LE length, the piece, zeros up to `length`.
Bytes data_shard(std::string_view piece, std::size_t length) {
    // The piece has to fit in length - 2 bytes. "abc" at length 12 gives 3, 0, the three letters
    // and seven zeros.
    Bytes shard(length, 0);
    shard[0] = static_cast<std::uint8_t>(piece.size());
    shard[1] = static_cast<std::uint8_t>(piece.size() >> 8);
    std::copy(piece.begin(), piece.end(), shard.begin() + 2);
    return shard;
}

// The host packetiser's shards of one frame.
std::vector<Shard> planned(const Bytes& frame, std::uint32_t index, bool keyframe, std::uint8_t percent,
                           bool multi_block) {
    // A percentage of 0 also turns parity off in the plan. A plan that fails throws, so the test
    // stops there instead of going on with no shards.
    service::VideoPacketiser packetiser(percent);
    auto plan = packetiser.plan_frame(frame, percent != 0, multi_block);
    if (!plan) throw std::runtime_error(plan.error());
    std::vector<Shard> shards;
    for (std::size_t k = 0; k < plan->packet_count(); ++k) {
        // Copied out, because the plan and the packetiser end with this function.
        const auto payload = plan->payload(k);
        shards.push_back({plan->header(k, index, index * 3000, keyframe), Bytes(payload.begin(), payload.end())});
    }
    return shards;
}

class FrameAssemblerTest : public ::testing::Test {
protected:
    void SetUp() override { limit(4, 16u << 20); }

    void limit(std::size_t frames, std::size_t bytes) {
        // Replaces the assembler and its partial frames, but the output and its statistics carry
        // on, so a test that calls this again still sees the earlier counts unless it resets them.
        assembler.emplace(output, stop, clock, FrameAssemblerLimits{.max_frames = frames, .max_bytes = bytes});
    }

    // As the receive worker hands shards over: only those the admission test lets in.
    void feed(const Shard& shard) {
        // Once a frame has been completed or rejected, its late shards stop here instead of
        // opening it again.
        if (assembler->admits(shard.header.frame_index)) assembler->take_shard(shard.header, shard.payload);
    }
    void feed(const std::vector<Shard>& shards) {
        for (const auto& shard : shards) feed(shard);
    }

    // The lock is a temporary that lasts until the copy has been made, so callers get a consistent
    // snapshot.
    ReceiverStats stats() { return (*output.lock())->stats; }

    std::vector<Bytes> take_all() {
        std::vector<Bytes> frames;
        // The lock is taken anew for each frame and released before the bytes are copied.
        while (auto frame = (*output.lock())->take(clock.monotonic_now())) {
            frames.emplace_back(frame->bytes.get(), frame->bytes.get() + frame->length);
        }
        return frames;
    }

    // The output, stop flag and clock come before the assembler that is built on them, so they are
    // destroyed after it.
    ReceiverOutput output;
    std::atomic<bool> stop{false};
    ManualClock clock;
    std::optional<FrameAssembler> assembler;
};

TEST_F(FrameAssemblerTest, ARawFrameIsItsShardsJoinedInOrder) {
    feed({single_block(1, 2, 3, 0, true), bytes_of("e")});
    feed({single_block(1, 0, 3, 0, true), bytes_of("ab")});
    EXPECT_TRUE(take_all().empty());
    feed({single_block(1, 1, 3, 0, true), bytes_of("cd")});
    EXPECT_EQ(take_all(), std::vector<Bytes>{bytes_of("abcde")});
    EXPECT_EQ(stats().packets_received, 3u);
    EXPECT_EQ(stats().fec_recovered, 0u);
    // A finished frame has to give its bytes back to the budget.
    EXPECT_EQ(assembler->bytes_in_assembly(), 0u);

    // A parity field at or above the packet count means no parity.
    feed({single_block(2, 0, 2, 2), bytes_of("x")});
    // The two shards carry different fields, 2 and 9, but both mean no parity, so they do not
    // contradict each other.
    feed({single_block(2, 1, 2, 9), bytes_of("y")});
    EXPECT_EQ(take_all(), std::vector<Bytes>{bytes_of("xy")});
}

TEST_F(FrameAssemblerTest, AParityFrameCompletesFromAnyDataCountOfItsShards) {
    // 4 data and 2 parity shards: every choice of 4 of the 6 rebuilds the frame.
    const Bytes frame = random_bytes_of(4 * service::kShardPieceSize - 100, 7);
    std::uint32_t index = 0;
    std::uint64_t repairs = 0;
    for (unsigned mask = 0; mask < 64; ++mask) {
        // Of the 64 masks, 15 have exactly four bits set.
        if (std::popcount(mask) != 4) continue;
        // Each round needs a new index, because a completed frame's number is not admitted again.
        auto shards = planned(frame, ++index, true, 50, false);
        ASSERT_EQ(shards.size(), 6u);
        std::vector<Shard> chosen;
        for (std::size_t k = 0; k < 6; ++k) {
            if (mask & (1u << k)) chosen.push_back(shards[k]);
        }
        // Sends the highest positions first, so parity shards arrive ahead of the data they help
        // to rebuild.
        std::reverse(chosen.begin(), chosen.end());
        feed(chosen);
        // Bits 0 to 3 are the data shards. A frame counts as one repair whether one or two of them
        // are missing. Of the 15 choices just one holds all four, which leaves 14.
        if ((mask & 0xf) != 0xf) ++repairs;
        EXPECT_EQ(take_all(), std::vector<Bytes>{frame}) << "shards " << mask;
        EXPECT_EQ(stats().fec_recovered, repairs) << "shards " << mask;
    }
    EXPECT_EQ(repairs, 14u);
    EXPECT_EQ(stats().incomplete_frames, 0u);
}

TEST_F(FrameAssemblerTest, EachDataShardGivesOnlyThePieceItsLengthAnnounces) {
    const std::size_t length = 12;
    // Two data shards and one parity shard are planned. The two data shards finish the frame
    // without the third, and the empty one adds no bytes.
    feed({single_block(1, 0, 3, 2, true), data_shard("abc", length)});
    feed({single_block(1, 1, 3, 2, true), data_shard("", length)});
    EXPECT_EQ(take_all(), std::vector<Bytes>{bytes_of("abc")});

    // 11 bytes announced in a 12-byte shard: only 10 can follow the length.
    auto oversized = data_shard("0123456789", length);
    oversized[0] = 11;
    feed({single_block(2, 0, 3, 2, true), oversized});
    feed({single_block(2, 1, 3, 2, true), data_shard("x", length)});
    EXPECT_TRUE(take_all().empty());
    EXPECT_EQ(stats().incomplete_frames, 1u);
    EXPECT_TRUE(stats().awaiting_keyframe);
}

TEST_F(FrameAssemblerTest, AMultiBlockFrameIsRepairedBlockByBlock) {
    const Bytes frame = random_bytes_of(700'000, 11);
    auto shards = planned(frame, 5, true, 20, true);
    ASSERT_TRUE(shards.front().header.flags & service::video_flags::kMultiBlock);
    // Lose a data shard of every block but block 1, and one parity shard of each block.
    std::vector<Shard> sent;
    std::size_t blocks_missing_data = 0;
    for (const auto& shard : shards) {
        // In a multi-block frame the low nine bits give the position in the block and the bits
        // above them give the block: 0x203 is position 3 of block 1.
        const auto position = shard.header.shard_field & 0x1ff;
        const auto block = shard.header.shard_field >> 9;
        // The lost position varies with the block: 0 in block 0, 2 in block 2. Block 1 keeps its
        // data, so it must not count as repaired.
        if (position == block % 3 && block != 1) {
            ++blocks_missing_data;
            continue;
        }
        // Parity shards follow the data shards, so this position is the block's first parity
        // shard.
        if (position == shard.header.data_shards) continue;
        sent.push_back(shard);
    }
    std::reverse(sent.begin(), sent.end());
    feed(sent);
    EXPECT_EQ(take_all(), std::vector<Bytes>{frame});
    EXPECT_EQ(stats().fec_recovered, blocks_missing_data);
    // Guards the test itself: two losses mean that the frame spans at least three blocks, since
    // block 1 loses no data.
    EXPECT_GE(blocks_missing_data, 2u);
}

TEST_F(FrameAssemblerTest, RepeatsAreHarmlessButConflictingShardsRejectTheFrame) {
    // An identical repeat is not counted as received. A different payload for the same position
    // cannot be settled, so the frame is given up; it had one of its two shards, hence one packet
    // lost.
    const Shard first{single_block(1, 0, 2, 0, true), bytes_of("ab")};
    feed(first);
    feed(first);
    EXPECT_EQ(stats().packets_received, 1u);
    EXPECT_EQ(stats().incomplete_frames, 0u);

    feed({single_block(1, 0, 2, 0, true), bytes_of("aX")});
    EXPECT_EQ(stats().incomplete_frames, 1u);
    EXPECT_EQ(stats().packets_lost, 1u);
    EXPECT_EQ(assembler->frames_in_assembly(), 0u);
    // The number stays closed after the rejection, while later frames still get in.
    EXPECT_FALSE(assembler->admits(1));
    EXPECT_TRUE(assembler->admits(2));
}

TEST_F(FrameAssemblerTest, ShardsThatContradictTheirFrameRejectIt) {
    const Shard first{single_block(1, 0, 4, 0), bytes_of("ab")};
    // Starts from a shard that would fit at position 1 of the same frame, so the one changed field
    // is what causes the rejection.
    auto with = [&](auto change) {
        Shard shard{single_block(1, 1, 4, 0), bytes_of("cd")};
        change(shard);
        return shard;
    };
    // Builds a multi-block header in a frame of 8 packets, with the block number packed above the
    // nine position bits.
    auto multi = [](std::uint16_t block, std::uint16_t position, std::uint8_t data, std::uint8_t parity) {
        VideoPacketHeader header = single_block(1, static_cast<std::uint16_t>(block << 9 | position), 8, 0);
        header.flags |= service::video_flags::kMultiBlock;
        header.data_shards = data;
        header.parity_shards = parity;
        return header;
    };
    struct Case {
        const char* name;
        std::vector<Shard> shards;
    };
    // Some limits in numbers: a 4 + 2 block has positions 0 to 5, so 6 lies outside it; blocks of
    // 4 + 2 and 2 + 1 announce 9 shards in a frame of 8; and 200 + 57 is 257, one above the limit.
    // A one-byte shard cannot hold the two-byte length.
    const Case cases[] = {
        {"other packet count", {first, with([](Shard& s) { s.header.packet_count = 5; })}},
        {"other timestamp", {first, with([](Shard& s) { s.header.timestamp += 1; })}},
        {"other frame kind", {first, with([](Shard& s) { s.header.frame_type = service::kKeyframeType; })}},
        {"other parity field", {first, with([](Shard& s) { s.header.data_shards = 2; })}},
        {"other multi-block flag",
         {first, with([](Shard& s) { s.header.flags |= service::video_flags::kMultiBlock; })}},
        {"multi-block without parity", {{multi(0, 0, 4, 0), bytes_of("ab")}}},
        {"multi-block position beyond its block", {{multi(0, 6, 4, 2), bytes_of("ab")}}},
        {"multi-block shard of one byte", {{multi(0, 0, 4, 2), bytes_of("a")}}},
        {"blocks announcing more shards than the frame",
         {{multi(0, 0, 4, 2), bytes_of("ab")}, {multi(1, 0, 2, 1), bytes_of("ab")}}},
        {"one block, two shapes", {{multi(0, 0, 4, 2), bytes_of("ab")}, {multi(0, 1, 3, 2), bytes_of("ab")}}},
        {"parity shards of two lengths", {{multi(0, 0, 4, 2), bytes_of("ab")}, {multi(0, 1, 4, 2), bytes_of("abc")}}},
        {"more than 256 shards in a block", {{multi(0, 0, 200, 57), bytes_of("ab")}}},
    };
    for (const Case& c : cases) {
        // The cases all use frame 1, so the counts are cleared and a new assembler is made; the
        // old one would no longer admit that number.
        output.lock().value()->stats = ReceiverStats{};
        limit(4, 1u << 20);
        feed(c.shards);
        EXPECT_EQ(stats().incomplete_frames, 1u) << c.name;
        EXPECT_FALSE(assembler->admits(1)) << c.name;
        EXPECT_EQ(assembler->bytes_in_assembly(), 0u) << c.name;
    }
}

// Frame 2 arrives at 0 ms and key frame 3 at 100 ms. Both survive at 150 ms, frame 2 goes at 151
// ms, and frame 3 survives at 600 ms and goes at 601 ms. An ordinary frame may thus wait 150 ms
// and a key frame 500 ms, with both limits inclusive. Lost packets add up as 2 + 1 = 3.
TEST_F(FrameAssemblerTest, FramesThatWaitTooLongExpire) {
    feed({single_block(1, 0, 1, 0, true), bytes_of("k")});
    ASSERT_EQ(take_all().size(), 1u);
    feed({single_block(2, 0, 3, 0), bytes_of("a")});  // ordinary frame, 2 of 3 missing
    clock.advance(100ms);
    feed({single_block(3, 0, 2, 0, true), bytes_of("b")});  // key frame, 1 of 2 missing
    clock.advance(50ms);
    assembler->expire(clock.monotonic_now());
    EXPECT_EQ(assembler->frames_in_assembly(), 2u);  // 150 ms is not too long

    clock.advance(1ms);
    assembler->expire(clock.monotonic_now());
    EXPECT_EQ(assembler->frames_in_assembly(), 1u);
    EXPECT_EQ(stats().incomplete_frames, 1u);
    EXPECT_EQ(stats().packets_lost, 2u);
    EXPECT_TRUE(stats().awaiting_keyframe);
    EXPECT_EQ(stats().idr_serial, 1u);

    clock.advance(449ms);  // the key frame has waited 500 ms
    assembler->expire(clock.monotonic_now());
    EXPECT_EQ(assembler->frames_in_assembly(), 1u);
    clock.advance(1ms);
    assembler->expire(clock.monotonic_now());
    EXPECT_EQ(assembler->frames_in_assembly(), 0u);
    EXPECT_EQ(stats().incomplete_frames, 2u);
    EXPECT_EQ(stats().packets_lost, 3u);
    EXPECT_EQ(stats().idr_serial, 1u);  // the same episode
}

TEST_F(FrameAssemblerTest, AFrameCompletedPastAnUnfinishedOneStartsRecovery) {
    feed({single_block(10, 0, 1, 0, true), bytes_of("k10")});
    feed({single_block(11, 0, 2, 0), bytes_of("a")});  // never completes
    // Completing frame 12 gives up frame 11. Frame 12 is not a key frame, so it cannot be shown
    // after the gap and is dropped along with the waiting frame 10, which makes two.
    feed({single_block(12, 0, 1, 0), bytes_of("c12")});
    EXPECT_TRUE(take_all().empty());  // frame 10 was flushed with the recovery
    EXPECT_EQ(stats().dropped_frames, 2u);
    EXPECT_EQ(stats().incomplete_frames, 1u);
    EXPECT_EQ(stats().packets_lost, 1u);
    EXPECT_TRUE(stats().awaiting_keyframe);
    EXPECT_EQ(stats().idr_serial, 1u);
    EXPECT_FALSE(assembler->admits(11));  // older than the last completed frame

    // Complete, but still discarded, because recovery lasts until key frame 14; frame 15 may then
    // follow it.
    feed({single_block(13, 0, 1, 0), bytes_of("c13")});
    feed({single_block(14, 0, 1, 0, true), bytes_of("k14")});
    feed({single_block(15, 0, 1, 0), bytes_of("c15")});
    EXPECT_EQ(take_all(), (std::vector<Bytes>{bytes_of("k14"), bytes_of("c15")}));
    EXPECT_EQ(stats().idr_serial, 1u);
}

TEST_F(FrameAssemblerTest, TheReorderingWindowIsMaxBufferedFrames) {
    limit(1, 1u << 20);
    feed({single_block(20, 0, 2, 0), bytes_of("a")});
    feed({single_block(21, 0, 2, 0), bytes_of("b")});  // gives up frame 20
    EXPECT_EQ(assembler->frames_in_assembly(), 1u);
    EXPECT_EQ(stats().incomplete_frames, 1u);
    EXPECT_FALSE(assembler->admits(20));

    limit(3, 1u << 20);
    // Frame numbers compare modulo 2^32: 1 - 0xfffffffe is 3, so frame 1 is the newer one.
    // 0xffffffff lies between the two and is admitted, while 0xfffffffd is four behind the newest
    // and is not.
    feed({single_block(0xfffffffe, 0, 2, 0), bytes_of("a")});
    feed({single_block(1, 0, 2, 0), bytes_of("b")});  // newer across the wrap
    EXPECT_TRUE(assembler->admits(0xffffffff));
    EXPECT_FALSE(assembler->admits(0xfffffffe - 1));
    EXPECT_EQ(assembler->frames_in_assembly(), 2u);
}

TEST_F(FrameAssemblerTest, TheByteBudgetEvictsTheOldestFrameFirst) {
    limit(4, 100);
    feed({single_block(1, 0, 2, 0), Bytes(40, 1)});
    feed({single_block(2, 0, 2, 0), Bytes(40, 2)});
    // Dropping the oldest frame is enough to make room: 40 + 40 = 80 of the 100 bytes.
    feed({single_block(3, 0, 2, 0), Bytes(40, 3)});  // 120 bytes would not fit
    EXPECT_EQ(assembler->frames_in_assembly(), 2u);
    EXPECT_EQ(assembler->bytes_in_assembly(), 80u);
    EXPECT_EQ(stats().incomplete_frames, 1u);  // frame 1 gave way

    // A shard larger than the whole budget finds no room even in an empty assembler.
    feed({single_block(4, 0, 1, 0), Bytes(101, 4)});
    // The search for room gives up the two waiting frames as well, and the oversized shard is not
    // kept either.
    EXPECT_EQ(assembler->frames_in_assembly(), 0u);
    EXPECT_EQ(assembler->bytes_in_assembly(), 0u);
    EXPECT_TRUE(stats().awaiting_keyframe);
}

TEST_F(FrameAssemblerTest, AStoppedReceiverOffersNothing) {
    // Set after the fixture has built the assembler, which therefore has to look at the flag as
    // shards arrive.
    stop = true;
    // This key frame has a single shard, so it would complete at once if the receiver were
    // running.
    feed({single_block(1, 0, 1, 0, true), bytes_of("k")});
    EXPECT_EQ(stats().frames_received, 0u);
    EXPECT_EQ(stats().incomplete_frames, 1u);  // assembly gives up as soon as it sees the flag
}

}  // namespace
}  // namespace lumaris::native
