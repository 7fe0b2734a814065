extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "h264_test_codec.hpp"
#include "lumaris_native.h"
#include "receiver_test_support.hpp"

namespace lumaris::native {
namespace {

using namespace testing_support;
using Datagram = SealedFrameSource::Datagram;

using service::testing_support::AvDeleter;
using service::testing_support::H264TestDecoder;

// Holds its own copy of one encoder packet, so the bytes can later be compared with what the
// receiver hands back after the AVPacket has been reused.
struct AccessUnit {
    Bytes bytes;
    bool keyframe = false;
};

// A short H.264 stream of noisy 320x240 pictures, so that every frame spans many datagrams,
// with an IDR picture every `keyframe_interval` frames. Empty when libx264 is missing.
std::vector<AccessUnit> encode_h264(int frames, int keyframe_interval) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return {};
    av_log_set_level(AV_LOG_ERROR);
    std::unique_ptr<AVCodecContext, AvDeleter> context(avcodec_alloc_context3(codec));
    context->width = 320;
    context->height = 240;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 30};
    context->framerate = {30, 1};
    context->gop_size = keyframe_interval;
    // Without B-frames packets leave the encoder in picture order, which lets the tests use a
    // position in the returned vector as the frame index.
    context->max_b_frames = 0;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    // Noisy pictures have nothing in common with their neighbours, so scene-cut detection could
    // add key frames of its own. With it off they fall at multiples of the interval: 0, 10 and 20
    // for 30 frames at interval 10.
    av_opt_set(context->priv_data, "x264-params", "scenecut=0", 0);
    if (avcodec_open2(context.get(), codec, nullptr) != 0) return {};

    std::unique_ptr<AVFrame, AvDeleter> picture(av_frame_alloc());
    picture->format = context->pix_fmt;
    picture->width = context->width;
    picture->height = context->height;
    if (av_frame_get_buffer(picture.get(), 0) != 0) return {};
    std::unique_ptr<AVPacket, AvDeleter> packet(av_packet_alloc());
    // The fixed seed gives the same pictures on each run.
    std::mt19937 random(5);
    std::vector<AccessUnit> units;
    // Takes whatever packets are ready and stops at the first nonzero result, which covers both
    // "needs more input" and "end of stream".
    const auto drain = [&] {
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            units.push_back({Bytes(packet->data, packet->data + packet->size), (packet->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(packet.get());
        }
    };
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the buffer of the previous picture; this call
        // gives the frame a fresh buffer in that case, so the writes below cannot change a picture
        // already sent.
        if (av_frame_make_writable(picture.get()) != 0) return {};
        for (int plane = 0; plane < 3; ++plane) {
            // In YUV 4:2:0 both chroma planes have half the size in each direction, here 160x120.
            const int rows = plane == 0 ? context->height : context->height / 2;
            const int columns = plane == 0 ? context->width : context->width / 2;
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < columns; ++x) {
                    // Rows are linesize bytes apart, which may be more than the width because of
                    // alignment padding. Only luma is noise; chroma stays at the neutral 128.
                    picture->data[plane][y * picture->linesize[plane] + x] =
                        plane == 0 ? static_cast<std::uint8_t>(random()) : 128;
                }
            }
        }
        picture->pts = i;
        if (avcodec_send_frame(context.get(), picture.get()) != 0) return {};
        drain();
    }
    // A null frame puts the encoder into draining mode, so that the last drain() also collects
    // packets it was still holding back.
    avcodec_send_frame(context.get(), nullptr);
    drain();
    return units;
}

// The number of parity blocks that must be repaired: a block completes with the first
// data-count of its shards to arrive, and needs repair when a parity shard is among them.
std::size_t repairs_needed(const std::vector<Datagram>& delivered) {
    // Keeps pointers in arrival order within each block, so `delivered` must already be in the
    // order in which it will be sent.
    std::map<std::uint32_t, std::vector<const Datagram*>> blocks;
    for (const auto& datagram : delivered) {
        const auto& header = datagram.header;
        const bool multi_block = header.flags & service::video_flags::kMultiBlock;
        blocks[multi_block ? header.shard_field >> 9 : 0].push_back(&datagram);
    }
    std::size_t repairs = 0;
    for (const auto& [number, shards] : blocks) {
        const auto& header = shards.front()->header;
        const bool multi_block = header.flags & service::video_flags::kMultiBlock;
        // A single-block header spreads its data count over two fields, low byte first:
        // data_shards 4 and parity_shards 1 mean 4 + 256 = 260.
        const std::size_t data = multi_block ? header.data_shards : (header.data_shards | header.parity_shards << 8);
        if (data == 0 || data >= header.packet_count) continue;  // no parity
        // With 10 data shards, the block is complete at its tenth arrival. One parity shard among
        // those ten means that a data shard was still missing, so the block counts as one repair,
        // however many shards were rebuilt.
        const auto first = std::span(shards).first(std::min(data, shards.size()));
        if (std::ranges::any_of(first, [](const Datagram* d) { return !d->data_shard; })) ++repairs;
    }
    return repairs;
}

// Drops up to each block's parity count of shards at random and shuffles the rest.
std::vector<Datagram> lose_within_parity_and_reorder(std::vector<Datagram> datagrams, std::mt19937& random) {
    std::map<std::uint32_t, std::vector<Datagram>> blocks;
    for (auto& datagram : datagrams) {
        const auto& header = datagram.header;
        const bool multi_block = header.flags & service::video_flags::kMultiBlock;
        blocks[multi_block ? header.shard_field >> 9 : 0].push_back(std::move(datagram));
    }
    std::vector<Datagram> kept;
    for (auto& [number, shards] : blocks) {
        const auto& header = shards.front().header;
        const bool multi_block = header.flags & service::video_flags::kMultiBlock;
        const std::size_t data = multi_block ? header.data_shards : (header.data_shards | header.parity_shards << 8);
        // The whole block is present at this point, so its size gives the parity: 12 shards with
        // 10 of data allow up to 2 losses. A block without parity loses nothing.
        const std::size_t parity = data == 0 || data >= shards.size() ? 0 : shards.size() - data;
        // Shuffling first makes the cut at the front a random choice among data and parity shards
        // alike.
        std::shuffle(shards.begin(), shards.end(), random);
        const std::size_t lost = std::uniform_int_distribution<std::size_t>(0, parity)(random);
        std::move(shards.begin() + static_cast<std::ptrdiff_t>(lost), shards.end(), std::back_inserter(kept));
    }
    // The second shuffle also mixes the blocks with one another; until here they stand in block
    // order.
    std::shuffle(kept.begin(), kept.end(), random);
    return kept;
}

// A receiver started through the C interface, fed by a host socket on loopback. Sends are
// paced by what the receiver has seen, so the socket buffer never overflows.
class StreamReceiver {
public:
    explicit StreamReceiver(ConfigDocument config = {}) {
        config.host_port = host_.port();
        handle_ = lumaris_gs_video_receiver_start(config.text().c_str());
        if (handle_ == 0) return;
        port_ = stats().local_port;
        // The receiver ignores media until it has punched, so the constructor asks for a punch and
        // waits for it at the host socket before any test may send.
        lumaris_gs_video_receiver_command(handle_, R"({"command":"punch"})");
        punched_ = host_.receive().has_value();
    }
    ~StreamReceiver() { stop(); }

    bool ready() const { return handle_ != 0 && punched_; }
    std::uint64_t handle() const { return handle_; }

    LumarisGsReceiverStats stats() const {
        LumarisGsReceiverStats stats{};
        lumaris_gs_video_receiver_read_stats(handle_, &stats);
        return stats;
    }

    void send(const Bytes& datagram) {
        host_.send(datagram, port_);
        // Counts first, then waits after each 64th datagram until the receiver has caught up.
        if (++sent_ % 64 == 0) wait_seen();
    }
    // Returns once everything sent so far has been handled.
    void settle() {
        // A single byte cannot be video and counts only as seen. It is sent last, so once it shows
        // in the count the datagrams before it have been handled too.
        send(Bytes{0xee});
        wait_seen();
    }
    void stop() {
        // The handle is not cleared, so after an explicit stop() the destructor passes it in a
        // second time, and the C call has to accept a handle already stopped.
        if (handle_ != 0) lumaris_gs_video_receiver_stop(handle_);
    }

private:
    void wait_seen() {
        // Equality works because sending starts after the punch and this host is the only sender.
        // A timeout is recorded as a failure without ending the test.
        if (!wait_until([&] { return stats().datagrams_seen == sent_; })) {
            ADD_FAILURE() << "the receiver saw " << stats().datagrams_seen << " of " << sent_ << " datagrams";
        }
    }

    // Outlives the destructor's body, so the receiver is stopped before its host socket closes.
    HostSocket host_;
    std::uint64_t handle_ = 0;
    std::uint16_t port_ = 0;
    bool punched_ = false;
    // Includes the marker bytes from settle(), since the receiver counts those as well.
    std::uint64_t sent_ = 0;
};

using FrameRecord = std::unique_ptr<LumarisGsReceivedVideoFrame, decltype(&lumaris_gs_video_receiver_frame_free)>;

// An empty queue gives a null record, which ends the `while` loops that take frames; the deleter
// is not called for null.
FrameRecord take_frame(std::uint64_t handle) {
    return FrameRecord(lumaris_gs_video_receiver_take_frame(handle), &lumaris_gs_video_receiver_frame_free);
}

// Frame 14 cannot be rebuilt, so frames 0 to 13 and 20 to 29 must come out byte for byte, 24 in
// all, and decode although the stream jumps from 13 to 20.
TEST(GsVideoReceiverStream, AnH264StreamWithLossWithinParityDecodesCleanly) {
    constexpr int kFrames = 30;
    constexpr std::uint32_t kLostFrame = 14;  // between the IDR pictures 10 and 20
    const auto units = encode_h264(kFrames, 10);
    if (units.empty()) GTEST_SKIP() << "libx264 is not available to libavcodec";
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));

    StreamReceiver receiver;
    ASSERT_TRUE(receiver.ready());
    SealedFrameSource source(20, true, false);
    H264TestDecoder decoder;
    std::mt19937 random(21);
    std::size_t expected_repairs = 0;
    std::size_t lost_shards = 0;
    std::vector<std::uint32_t> taken;
    // Ends up holding the last frame taken, to be read after the receiver has stopped.
    FrameRecord kept_past_stop(nullptr, &lumaris_gs_video_receiver_frame_free);

    for (std::uint32_t index = 0; index < kFrames; ++index) {
        const auto& unit = units[index];
        EXPECT_EQ(unit.keyframe, index % 10 == 0) << index;
        auto datagrams = source.seal(unit.bytes, index, unit.keyframe, index * 3000);
        std::vector<Datagram> delivered;
        if (index == kLostFrame) {
            // One data shard more than the parity can rebuild.
            const std::size_t data = datagrams.front().header.data_shards;
            const std::size_t parity = datagrams.size() - data;
            // The shards are cut from the front of the list, where the data shards stand. More
            // data than parity ensures that parity + 1 of them exist.
            ASSERT_GT(data, parity);
            lost_shards = parity + 1;
            // With 20 data and 4 parity shards, 5 are cut and 19 remain, one short of the 20
            // needed.
            delivered.assign(datagrams.begin() + static_cast<std::ptrdiff_t>(lost_shards), datagrams.end());
            std::shuffle(delivered.begin(), delivered.end(), random);
        } else {
            delivered = lose_within_parity_and_reorder(datagrams, random);
            expected_repairs += repairs_needed(delivered);
        }
        for (const auto& datagram : delivered) receiver.send(datagram.bytes);
        receiver.settle();
        // Once frame 15 has been handled the receiver must have noticed that 14 is missing and
        // have asked for a key frame exactly once.
        if (index == kLostFrame + 1) {
            EXPECT_EQ(receiver.stats().awaiting_keyframe, 1) << "the gap asks for a key frame";
            EXPECT_EQ(receiver.stats().idr_serial, 1u);
        }
        while (auto frame = take_frame(receiver.handle())) {
            // Guards the indexing of `units` in the lines below.
            ASSERT_LT(frame->frame_index, units.size());
            const auto& sent = units[frame->frame_index].bytes;
            EXPECT_EQ(Bytes(frame->data, frame->data + frame->length), sent) << frame->frame_index;
            EXPECT_EQ(frame->is_keyframe, units[frame->frame_index].keyframe ? 1 : 0);
            EXPECT_EQ(frame->timestamp, frame->frame_index * 3000);
            const auto picture = decoder.decode(std::span(frame->data, frame->length));
            EXPECT_TRUE(picture && picture->width == 320 && picture->keyframe == (frame->is_keyframe != 0))
                << "frame " << frame->frame_index;
            taken.push_back(frame->frame_index);
            kept_past_stop = std::move(frame);
        }
    }

    std::vector<std::uint32_t> expected_taken;
    for (std::uint32_t index = 0; index < kFrames; ++index) {
        if (index < kLostFrame || index >= 20) expected_taken.push_back(index);
    }
    EXPECT_EQ(taken, expected_taken);
    const auto stats = receiver.stats();
    EXPECT_EQ(stats.fec_recovered, expected_repairs);
    // Makes sure that the random losses really exercised the repair path; an equality of two zeros
    // would prove nothing.
    EXPECT_GT(expected_repairs, 5u);
    // Frames 15 to 19 were assembled before being dropped, so they count as received: 24 taken
    // plus 5 dropped make 29.
    EXPECT_EQ(stats.frames_received, kFrames - 1u);
    EXPECT_EQ(stats.dropped_frames, 5u);  // frames 15 to 19, waiting for the IDR picture 20
    EXPECT_EQ(stats.incomplete_frames, 1u);
    // Shards missing from frames that parity completed are not counted as lost, only those of
    // frame 14.
    EXPECT_EQ(stats.packets_lost, lost_shards);
    EXPECT_EQ(stats.idr_serial, 1u);
    EXPECT_EQ(stats.awaiting_keyframe, 0);
    EXPECT_EQ(stats.decrypt_failures, 0u);
    EXPECT_EQ(stats.last_keyframe_index, 20);
    EXPECT_EQ(stats.last_frame_index, kFrames - 1);

    // A frame's bytes belong to its record, not to the receiver.
    receiver.stop();
    ASSERT_NE(kept_past_stop, nullptr);
    EXPECT_EQ(Bytes(kept_past_stop->data, kept_past_stop->data + kept_past_stop->length), units.back().bytes);
}

// Payloads are random bytes, since the receiver has to return a frame unchanged without
// understanding its content. The raw case has no parity, so it loses nothing and tests reordering
// alone.
TEST(GsVideoReceiverStream, MultiBlockAndRawFramesArriveWhole) {
    struct Case {
        const char* name;
        bool fec;
        std::vector<std::size_t> frame_sizes;
    };
    const Case cases[] = {
        {"multi-block parity", true, {700'000, 400'000, 300'000}},
        {"raw slices", false, {100'000, 1, 4'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver for each case starts its counters at zero and lets frame indices begin at
        // 0 again.
        StreamReceiver receiver;
        ASSERT_TRUE(receiver.ready());
        SealedFrameSource source(20, c.fec, true);
        std::mt19937 random(3);
        std::size_t expected_repairs = 0;
        for (std::uint32_t index = 0; index < c.frame_sizes.size(); ++index) {
            const auto frame = random_bytes_of(c.frame_sizes[index], index);
            auto delivered = lose_within_parity_and_reorder(source.seal(frame, index, index == 0), random);
            expected_repairs += repairs_needed(delivered);
            for (const auto& datagram : delivered) receiver.send(datagram.bytes);
            receiver.settle();
            const auto taken = take_frame(receiver.handle());
            ASSERT_NE(taken, nullptr) << index;
            EXPECT_EQ(Bytes(taken->data, taken->data + taken->length), frame) << index;
        }
        EXPECT_EQ(receiver.stats().fec_recovered, expected_repairs);
        // Losses within parity must not lead to a key frame request.
        EXPECT_EQ(receiver.stats().idr_serial, 0u);
        if (c.fec) {
            EXPECT_GT(expected_repairs, 3u);
        }
    }
}

}  // namespace
}  // namespace lumaris::native
