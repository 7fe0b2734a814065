/*
 * Checks the video path of StreamOutput: which frames it refuses, drops or sends, and whether a
 * viewer can rebuild them. Frames of reproducible random bytes go through a loopback socket whose
 * hooks can block, fail or observe single datagrams, and the assembler opens what arrives,
 * discards some shards and repairs the rest. Several tests follow the keyframe state, which starts
 * as waiting in each output the fixture makes, ends when a keyframe has fully reached the current
 * peer, and returns when the peer cell is written again.
 */
#include "gamestream/stream_output.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "gamestream/media_datagram.hpp"
#include "gamestream/reed_solomon.hpp"
#include "media_test_support.hpp"

namespace lumaris::service {
namespace {

using namespace testing_support;

const std::array<std::uint8_t, 16> kStreamOutputVideoKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const std::array<std::uint8_t, 16> kStreamOutputAudioKey = {1,  1,  2,  3,   5,   8,   13, 21,
                                                            34, 55, 89, 144, 233, 121, 98, 219};
const std::array<std::uint8_t, 16> kStreamOutputIv = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

StreamOutputConfig test_config(bool fec, std::uint8_t percent, bool multi_block, bool pace_keyframes) {
    StreamOutputConfig config;
    config.video_key = SecretBytes<16>(kStreamOutputVideoKey);
    config.audio_key = SecretBytes<16>(kStreamOutputAudioKey);
    config.iv = SecretBytes<16>(kStreamOutputIv);
    config.fec_enabled = fec;
    config.fec_percent = percent;
    config.multi_block_fec = multi_block;
    config.pace_keyframes = pace_keyframes;
    return config;
}

// The same size and seed give the same bytes on each run, so a failure can be repeated. The cast
// keeps the low 8 bits of each random number.
Bytes frame_of(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes frame(size);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    return frame;
}

// Rebuilds one frame as a viewer would: opens every datagram, repairs each parity block
// after dropping up to its parity count of shards at random, and joins the pieces.
class ViewerFrameAssembler {
public:
    // The generator lives as long as the assembler, so successive frames lose different shards
    // while a fixed seed keeps the whole run repeatable.
    explicit ViewerFrameAssembler(std::uint32_t seed) : cipher_(kStreamOutputVideoKey), random_(seed) {}

    // Takes all datagrams of exactly one frame in the order they were sent. Real loss on the way
    // is an error here, because the loss under test is made later, in repair().
    std::expected<Bytes, std::string> assemble(const std::vector<Bytes>& datagrams) {
        std::vector<OpenedVideoDatagram> packets;
        for (const auto& datagram : datagrams) {
            auto opened = open_video_datagram(cipher_, kStreamOutputIv, datagram);
            if (!opened) return std::unexpected(opened.error().message());
            packets.push_back(std::move(*opened));
        }
        if (packets.empty()) return std::unexpected(std::string("no datagrams"));
        const auto& first = packets.front().header;
        // A datagram sent twice is caught here as well as a missing one, since either makes the
        // count differ from the one in the header.
        if (packets.size() != first.packet_count) return std::unexpected(std::string("packets missing"));
        // Zero data shards marks a frame sent without parity. Its payloads carry no length prefix
        // and are joined whole, in arrival order.
        if (first.data_shards == 0) {  // raw slices
            Bytes frame;
            for (const auto& packet : packets) frame.insert(frame.end(), packet.payload.begin(), packet.payload.end());
            return frame;
        }
        const bool multi_block = first.flags & video_flags::kMultiBlock;
        // An ordered map, so that the blocks are later joined by ascending number, which is their
        // order in the frame.
        std::map<std::size_t, std::vector<const OpenedVideoDatagram*>> blocks;
        for (const auto& packet : packets) {
            // The bits above the lowest nine hold the block number: a field of 1027 is 2 × 512 +
            // 3, so shard 3 of block 2.
            blocks[multi_block ? packet.header.shard_field >> 9 : 0].push_back(&packet);
        }
        Bytes frame;
        for (const auto& [number, block] : blocks) {
            const std::size_t data = block.front()->header.data_shards;
            // With several blocks packet_count covers all of them, so the parity count has to come
            // from the block's own header. With a single block it is what remains: 4 packets with
            // 3 data shards leave 1.
            const std::size_t parity = multi_block ? block.front()->header.parity_shards : first.packet_count - data;
            auto rebuilt = repair(block, data, parity);
            if (!rebuilt) return rebuilt;
            frame.insert(frame.end(), rebuilt->begin(), rebuilt->end());
        }
        return frame;
    }

    std::size_t shards_dropped = 0;

private:
    // Expects the complete block with shard i at position i, data shards first, then damages up to
    // `parity` shards and returns the frame bytes the block carries.
    std::expected<Bytes, std::string> repair(const std::vector<const OpenedVideoDatagram*>& block, std::size_t data,
                                             std::size_t parity) {
        const std::size_t total = data + parity;
        if (block.size() != total) return std::unexpected(std::string("block is incomplete"));
        // Sized once and never grown, because `pointers` refers into this buffer and a
        // reallocation would leave those addresses dangling.
        Bytes shards(total * kShardSize);
        std::vector<std::uint8_t*> pointers;
        for (std::size_t i = 0; i < total; ++i) {
            const auto& payload = block[i]->payload;
            // The low nine bits are the shard's index within its block. Parity shards must have
            // the full shard size too, as the code works on equal lengths.
            if ((block[i]->header.shard_field & 511) != i || payload.size() != kShardSize) {
                return std::unexpected(std::string("unexpected shard"));
            }
            std::copy(payload.begin(), payload.end(), &shards[i * kShardSize]);
            pointers.push_back(&shards[i * kShardSize]);
        }
        std::vector<std::size_t> order(total);
        std::iota(order.begin(), order.end(), 0);
        // Taking the first `lost` entries of a shuffled order picks distinct shards, so the number
        // lost never exceeds the parity count and the block stays repairable.
        std::shuffle(order.begin(), order.end(), random_);
        const std::size_t lost = std::uniform_int_distribution<std::size_t>(0, parity)(random_);
        // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed
        // through a span of bool.
        std::unique_ptr<bool[]> present(new bool[total]);
        std::fill_n(present.get(), total, true);
        for (std::size_t i = 0; i < lost; ++i) {
            present[order[i]] = false;
            // Overwriting makes a repair that does nothing visible: an untouched data shard would
            // claim a length of 0xeeee, or 61166 bytes.
            std::fill_n(pointers[order[i]], kShardSize, 0xee);
        }
        shards_dropped += lost;
        const auto code = ReedSolomonCode::create(data, parity);
        if (!code) return std::unexpected(code.error());
        if (auto repaired = code->reconstruct_data(pointers, std::span(present.get(), total), kShardSize); !repaired) {
            return std::unexpected(repaired.error());
        }
        Bytes chunk;
        for (std::size_t i = 0; i < data; ++i) {
            // Each data shard starts with its length, low byte first, so that padding is left out:
            // 0x8e 0x04 means 0x048e, or 1166 bytes. The prefix is covered by the parity, so it
            // comes back with a repaired shard.
            const std::size_t length = pointers[i][0] | (pointers[i][1] << 8);
            chunk.insert(chunk.end(), pointers[i] + 2, pointers[i] + 2 + length);
        }
        return chunk;
    }

    AesGcm cipher_;
    std::mt19937 random_;
};

class StreamOutputVideo : public ::testing::Test {
protected:
    void SetUp() override {
        make_output(test_config(true, 20, true, true));
        cell->update(viewer.endpoint());
    }

    // Gives the test a fresh output in the waiting state. Socket and cell are shared with the
    // previous one, so a destination already in the cell still holds, and so do the socket's
    // counters and hooks.
    void make_output(StreamOutputConfig config) {
        output = std::make_unique<StreamOutput>(std::move(config));
        output->install_video_cipher(AesGcm(kStreamOutputVideoKey));
        output->install_video_socket(socket);
        output->install_video_cell(cell);
        output->set_awaiting_keyframe();
    }

    StreamOutput::SendResult send(const Bytes& data, bool keyframe, std::uint64_t index = 1) {
        return run(io, output->send_video_gamestream(
                           {.data = data, .timestamp_us = 1'000'000, .frame_index = index, .is_keyframe = keyframe}));
    }

    asio::io_context io;
    LoopbackReceiver viewer{io};
    std::shared_ptr<LoopbackMediaSocket> socket = std::make_shared<LoopbackMediaSocket>(io);
    std::shared_ptr<TestPeerCell> cell = std::make_shared<TestPeerCell>();
    std::unique_ptr<StreamOutput> output;
};

TEST_F(StreamOutputVideo, RefusalsCarryTheirTexts) {
    EXPECT_EQ(send({}, true), std::unexpected(std::string("Cannot send an empty video frame")));
    // The frame index has to fit in 32 bits: 2^32 is the first one refused, and the next line
    // sends the largest one allowed.
    EXPECT_EQ(send({1}, true, std::uint64_t{1} << 32),
              std::unexpected(std::string("Video frame index exhausted; re-key")));
    EXPECT_TRUE(send({1}, true, 0xffffffff).has_value());

    // These outputs have no peer cell, so the errors show that socket and cipher are checked
    // before a frame can be dropped for lack of a peer.
    output = std::make_unique<StreamOutput>(test_config(true, 20, true, true));
    output->install_video_cipher(AesGcm(kStreamOutputVideoKey));
    EXPECT_EQ(send({1}, true), std::unexpected(std::string("Video socket not initialized")));
    output = std::make_unique<StreamOutput>(test_config(true, 20, true, true));
    output->install_video_socket(socket);
    EXPECT_EQ(send({1}, true), std::unexpected(std::string("Video cipher not initialized")));
}

TEST_F(StreamOutputVideo, FramesWithoutAnAuthenticatedPeerAreDroppedQuietly) {
    cell->update(std::nullopt);
    EXPECT_TRUE(send(frame_of(5000, 1), true).has_value());
    // A keyframe that reached nobody does not end the waiting, and no new one is asked for while
    // there is no peer to receive it.
    EXPECT_TRUE(output->awaiting_keyframe());
    EXPECT_FALSE(output->take_keyframe_needed());

    output->install_video_cell(nullptr);
    EXPECT_TRUE(send(frame_of(5000, 1), true).has_value());
    // A poisoned cell is treated like one without a peer, not as an error.
    cell->poison();
    output->install_video_cell(cell);
    EXPECT_TRUE(send(frame_of(5000, 1), true).has_value());
    EXPECT_TRUE(output->awaiting_keyframe());
    // Not even an attempt was made, which is stronger than nothing having arrived.
    EXPECT_EQ(socket->attempts, 0u);
    EXPECT_TRUE(viewer.drain().empty());
}

TEST_F(StreamOutputVideo, OrdinaryFramesWaitForAKeyframeThatReachedTheCurrentPeer) {
    EXPECT_TRUE(send(frame_of(3000, 1), false, 1).has_value());
    EXPECT_TRUE(viewer.drain().empty());
    EXPECT_TRUE(output->take_keyframe_needed());
    EXPECT_TRUE(output->awaiting_keyframe());

    EXPECT_TRUE(send(frame_of(3000, 2), true, 2).has_value());
    EXPECT_EQ(viewer.drain().size(), 4u);  // 3 data + 1 parity
    EXPECT_FALSE(output->awaiting_keyframe());
    EXPECT_FALSE(output->take_keyframe_needed());

    EXPECT_TRUE(send(frame_of(3000, 3), false, 3).has_value());
    EXPECT_EQ(viewer.drain().size(), 4u);

    // Writing the same address again is a new destination: video restarts from a keyframe.
    cell->update(viewer.endpoint());
    EXPECT_TRUE(send(frame_of(3000, 4), false, 4).has_value());
    EXPECT_TRUE(viewer.drain().empty());
    EXPECT_TRUE(output->take_keyframe_needed());
    EXPECT_TRUE(output->awaiting_keyframe());
}

TEST_F(StreamOutputVideo, ADestinationChangeDuringAFrameStopsItWithoutError) {
    struct Case {
        std::size_t change_after;  // datagrams
        std::size_t received;
    };
    // 104 packets: the change comes in the middle, or during the very last datagram.
    for (const Case& c : {Case{10, 10}, Case{104, 104}}) {
        // A frame of 100'000 bytes makes 86 data shards, and 20% of that, 17.2, is rounded up to
        // 18 parity shards, giving the 104 datagrams.
        SCOPED_TRACE(c.change_after);
        make_output(test_config(true, 20, true, false));
        // The socket outlives each case, so its count has to restart for `sent` to number the
        // datagrams of this frame.
        socket->sent_datagrams = 0;
        socket->after_send = [&](std::size_t sent) {
            if (sent == c.change_after) cell->update(viewer.endpoint());
        };
        EXPECT_TRUE(send(frame_of(100'000, 5), true).has_value());
        EXPECT_EQ(viewer.drain().size(), c.received);
        // This holds even when all 104 datagrams arrived: the cell was rewritten before the frame
        // was finished, so the new destination counts as not having the keyframe.
        EXPECT_TRUE(output->awaiting_keyframe());
        EXPECT_TRUE(output->take_keyframe_needed());
        socket->after_send = nullptr;
    }
}

TEST_F(StreamOutputVideo, AFullSocketIsWaitedOnAndTheSameDatagramSentAgain) {
    socket->intercept =
        [&](std::span<const std::uint8_t>) -> std::optional<std::expected<std::size_t, boost::system::error_code>> {
        // Every third attempt is refused, so 104 datagrams need about 51 waits, well above the 30
        // checked below.
        if (socket->attempts % 3 == 0) return std::unexpected(asio::error::would_block);
        return std::nullopt;
    };
    const auto frame = frame_of(100'000, 6);
    EXPECT_TRUE(send(frame, true).has_value());
    EXPECT_GT(socket->waits, 30u);
    ViewerFrameAssembler assembler(1);
    // A skipped or repeated datagram would change the packet count or the shard order, and the
    // assembler refuses both.
    EXPECT_EQ(assembler.assemble(viewer.drain()), frame);
}

TEST_F(StreamOutputVideo, SendFailuresEndTheFrameWithTheirText) {
    using Answer = std::optional<std::expected<std::size_t, boost::system::error_code>>;
    struct Case {
        Answer answer;
        std::string text;
    };
    const Case cases[] = {
        {std::expected<std::size_t, boost::system::error_code>(5),
         "UDP datagram was truncated while sending: 5/1200 bytes"},
        {std::unexpected(asio::error::connection_refused),
         boost::system::error_code(asio::error::connection_refused).message()},
    };
    for (const Case& c : cases) {
        make_output(test_config(true, 20, true, false));
        socket->intercept = [&](std::span<const std::uint8_t>) -> Answer {
            // Three datagrams pass and the fourth gets the answer. Exactly three arriving shows
            // that nothing more of the frame is tried after the failure.
            return socket->sent_datagrams == 3 ? c.answer : std::nullopt;
        };
        socket->sent_datagrams = 0;
        EXPECT_EQ(send(frame_of(10'000, 7), true), std::unexpected(c.text));
        EXPECT_EQ(viewer.drain().size(), 3u);
    }
}

TEST_F(StreamOutputVideo, FramesSurviveLossWithinTheirParityOverLoopback) {
    // The viewer is drained after the send has returned, so the receive buffer must hold the
    // largest frame with its parity; 8u << 20 is 8 MiB.
    if (viewer.buffer_size() < (8u << 20)) GTEST_SKIP() << "needs a receive buffer beyond the system cap (root)";
    struct Config {
        bool fec;
        std::uint8_t percent;
        bool pace;
    };
    // Two pairs lie one byte apart, at 1166 and at 255 × 1166 = 297'330, to exercise both sides of
    // a shard boundary.
    const std::size_t sizes[] = {1, 1166, 1167, 2335, 50'000, 100'000, 297'330, 297'331, 400'000};
    std::uint64_t index = 0;
    for (const Config& config : {Config{true, 20, true}, Config{true, 50, false}, Config{false, 0, true}}) {
        make_output(test_config(config.fec, config.percent, true, config.pace));
        ViewerFrameAssembler assembler(static_cast<std::uint32_t>(config.percent) + 1);
        for (const std::size_t size : sizes) {
            // A new output sends nothing before a keyframe, so the first size is always one. The
            // second configuration starts at index 9, which is odd and would otherwise begin with
            // an ordinary frame.
            const bool keyframe = size == sizes[0] || index % 2 == 0;
            // The unary plus turns the percentage into an int; a std::uint8_t would be printed as
            // a character.
            SCOPED_TRACE(::testing::Message() << size << " bytes, fec " << config.fec << " " << +config.percent << "%");
            const auto frame = frame_of(size, static_cast<std::uint32_t>(size));
            ++index;
            ASSERT_TRUE(send(frame, keyframe, index).has_value());
            const auto datagrams = viewer.drain();
            for (const auto& datagram : datagrams) {
                ASSERT_LE(datagram.size(), kMaxVideoDatagram);
                // The first 16 bytes are read without opening the datagram, so the header travels
                // unencrypted.
                ASSERT_EQ(VideoPacketHeader::decode(std::span(datagram).first<16>()).frame_index, index);
            }
            EXPECT_EQ(assembler.assemble(datagrams), frame);
        }
        if (config.fec) {
            // Guards the test itself: had the random loss been close to nothing, the comparisons
            // above would prove little about repair. Without parity no shard is dropped.
            EXPECT_GT(assembler.shards_dropped, 50u);
        }
    }
}

}  // namespace
}  // namespace lumaris::service
