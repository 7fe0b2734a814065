#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gamestream_video_receiver/receiver_registry.hpp"
#include "receiver_test_support.hpp"

namespace lumaris::native {
namespace {

using namespace testing_support;
using service::VideoPacketHeader;

VideoPacketHeader raw_frame_header(std::uint32_t index, bool keyframe, std::uint16_t packet_count = 1) {
    return {.flags = service::video_flags::kAlwaysSet,
            .frame_type = keyframe ? service::kKeyframeType : service::kOtherFrameType,
            .frame_index = index,
            .timestamp = index * 1500,
            .packet_count = packet_count};
}

// Time that stands still until the test moves it, and that can stop the next thread other than
// the test's own at its next reading, as if it were kept off the processor there.
class HoldingClock final : public service::Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override {
        std::unique_lock lock(mutex_);
        if (hold_next_ && std::this_thread::get_id() != holder_) {
            hold_next_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
        }
        return monotonic_;
    }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::time_point{}; }

    void advance(std::chrono::nanoseconds step) {
        std::lock_guard lock(mutex_);
        monotonic_ += step;
    }
    // Arms the hold and waits until another thread is held; false when none came within `limit`.
    bool hold_next_reading(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        holder_ = std::this_thread::get_id();
        hold_next_ = true;
        return changed_.wait_for(lock, limit, [this] { return held_; });
    }
    // Lets the held thread go on; it reads the time moved by `step`.
    void release_after(std::chrono::nanoseconds step) {
        std::lock_guard lock(mutex_);
        monotonic_ += step;
        held_ = false;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool hold_next_ = false;
    mutable bool held_ = false;
    std::thread::id holder_;
    std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1)};
};

// One receiver on loopback whose host is `host`, with time driven by the test.
class ReceiverWorkerTest : public ::testing::Test {
protected:
    void start(ConfigDocument config = {}) {
        config.host_port = host.port();
        handle = registry.start(config.text());
        ASSERT_NE(handle, 0u);
        local_port = stats().local_port;
    }

    LumarisGsReceiverStats stats() { return registry.read_stats(handle).value(); }

    void command(const std::string& text) {
        ASSERT_EQ(registry.command(handle, text), ReceiverRegistry::CommandResult::Queued) << text;
    }

    void punch() {
        command(R"({"command":"punch"})");
        ASSERT_TRUE(host.receive().has_value()) << "no punch arrived";
        punched = true;
    }

    // From the host; counted as seen once the receiver has punched.
    void send(std::span<const std::uint8_t> datagram) {
        host.send(datagram, local_port);
        if (punched) ++host_datagrams;
    }

    // Waits until every datagram sent so far has been taken off the receiver's socket.
    void drain() {
        ASSERT_TRUE(wait_until([&] { return udp_receive_queue_empty(local_port); }));
    }

    // Sends a datagram that counts only as seen and waits until the receiver has seen every
    // host datagram: all before this one have then been handled completely.
    void sync() {
        send(Bytes{0xee});
        ASSERT_TRUE(wait_until([&] { return stats().datagrams_seen == host_datagrams; }));
    }

    std::shared_ptr<HoldingClock> clock = std::make_shared<HoldingClock>();
    ReceiverRegistry registry{clock};
    HostSocket host;
    SealedFrameSource source{20, true, false};
    std::uint64_t handle = 0;
    std::uint16_t local_port = 0;
    bool punched = false;
    std::uint64_t host_datagrams = 0;
};

TEST_F(ReceiverWorkerTest, MediaCountsOnlyAfterAPunchAndOnlyFromTheHost) {
    start();
    send(source.seal_raw(raw_frame_header(1, true), Bytes{1}));
    drain();
    punch();
    HostSocket elsewhere;
    elsewhere.send(source.seal_raw(raw_frame_header(2, true), Bytes{2}), local_port);
    sync();
    EXPECT_EQ(stats().datagrams_seen, 1u);
    EXPECT_EQ(stats().packets_received, 0u);

    send(source.seal_raw(raw_frame_header(3, true), Bytes{3, 4}));
    sync();
    EXPECT_EQ(stats().packets_received, 1u);
    EXPECT_EQ(stats().frames_received, 1u);
    auto frame = registry.take_frame(handle);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Bytes(frame->bytes.get(), frame->bytes.get() + frame->length), (Bytes{3, 4}));
    EXPECT_EQ(frame->frame_index, 3u);
    EXPECT_EQ(frame->timestamp, 4500u);
    EXPECT_TRUE(frame->keyframe);
}

TEST_F(ReceiverWorkerTest, DatagramsThatCannotBeVideoCountOnlyAsSeen) {
    start();
    punch();
    auto altered = source.seal_raw(raw_frame_header(5, true), Bytes{9});
    altered[8] ^= 1;  // a timestamp byte, part of the authenticated header
    auto beyond_packets = raw_frame_header(6, true, 1025);
    auto shard_beyond_count = raw_frame_header(7, true, 2);
    shard_beyond_count.shard_field = 2;
    auto block_beyond_count = raw_frame_header(8, true, 2);
    block_beyond_count.flags |= service::video_flags::kMultiBlock;
    block_beyond_count.shard_field = 2 << 9;
    struct Case {
        const char* name;
        Bytes datagram;
        std::uint64_t packets_received;
        std::uint64_t decrypt_failures;
        std::uint64_t incomplete_frames;
    };
    const Case cases[] = {
        {"31 bytes", Bytes(31, 0), 0, 0, 0},
        {"32 bytes: an empty shard opens, but makes no frame", source.seal_raw(raw_frame_header(4, true), {}), 1, 0, 1},
        {"altered timestamp", altered, 0, 1, 0},
        {"more packets than allowed", source.seal_raw(beyond_packets, Bytes{1}), 0, 0, 0},
        {"shard beyond the packet count", source.seal_raw(shard_beyond_count, Bytes{1}), 0, 0, 0},
        {"block beyond the packet count", source.seal_raw(block_beyond_count, Bytes{1, 2}), 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto before = stats();
        send(c.datagram);
        sync();
        const auto after = stats();
        EXPECT_EQ(after.datagrams_seen - before.datagrams_seen, 2u) << c.name;
        EXPECT_EQ(after.packets_received - before.packets_received, c.packets_received) << c.name;
        EXPECT_EQ(after.decrypt_failures - before.decrypt_failures, c.decrypt_failures) << c.name;
        EXPECT_EQ(after.incomplete_frames - before.incomplete_frames, c.incomplete_frames) << c.name;
    }
}

TEST_F(ReceiverWorkerTest, APunchIsThreeDatagramsTwentyMillisecondsApart) {
    struct Case {
        std::optional<std::uint32_t> session_id;
        Bytes punch;
    };
    const Case cases[] = {
        {std::nullopt, Bytes{0}},
        {0, Bytes{0}},
        {0x12345678, Bytes{0, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session_id.value_or(~0u));
        ConfigDocument config;
        config.session_id = c.session_id;
        start(config);
        command(R"({"command":"punch"})");
        for (int punch = 0; punch < 3; ++punch) {
            const auto received = host.receive();
            ASSERT_TRUE(received.has_value()) << punch;
            EXPECT_EQ(received->bytes, c.punch);
            EXPECT_EQ(received->from_port, local_port);
            EXPECT_FALSE(host.receive(60ms).has_value()) << "the next punch came early";
            clock->advance(20ms);
        }
        EXPECT_FALSE(host.receive(60ms).has_value()) << "a fourth punch";
        registry.stop(handle);
    }
}

TEST_F(ReceiverWorkerTest, PunchesTakenInOneTurnStillMakeThree) {
    start();
    const auto record = registry.find(handle);
    {
        // While the output is held, the thread cannot finish a turn (it waits either inside
        // "recover" or at its per-turn output update), so all three punches are queued before it
        // takes any of them, and it takes them in one turn.
        auto held = record->output.lock();
        command(R"({"command":"recover"})");
        for (int i = 0; i < 3; ++i) command(R"({"command":"punch"})");
    }
    for (int punch = 0; punch < 3; ++punch) {
        ASSERT_TRUE(host.receive().has_value()) << punch;
        clock->advance(20ms);
    }
    EXPECT_FALSE(host.receive(60ms).has_value());
}

TEST_F(ReceiverWorkerTest, RecoverDropsFramesInAssemblyAndStartsAnEpisodeEachTime) {
    start();
    punch();
    send(source.seal_raw(raw_frame_header(1, true), Bytes{1}));
    send(source.seal_raw(raw_frame_header(2, false, 2), Bytes{2}));  // half of frame 2
    sync();
    EXPECT_EQ(stats().idr_serial, 0u);
    command(R"({"command":"recover"})");
    command(R"({"command":"recover"})");
    ASSERT_TRUE(wait_until([&] { return stats().idr_serial == 2; }));
    EXPECT_EQ(stats().queued_frames, 0u);
    EXPECT_EQ(stats().dropped_frames, 1u);
    EXPECT_EQ(stats().incomplete_frames, 0u);  // frame 2 left without being counted

    auto second_half = raw_frame_header(2, false, 2);
    second_half.shard_field = 1;
    send(source.seal_raw(second_half, Bytes{3}));
    sync();
    EXPECT_EQ(stats().frames_received, 1u);  // the first half is gone: frame 2 cannot complete
}

TEST_F(ReceiverWorkerTest, OnItsTurnTheThreadExpiresFramesAndFlushesAStaleQueue) {
    start();
    punch();
    send(source.seal_raw(raw_frame_header(1, true), Bytes{1}));
    send(source.seal_raw(raw_frame_header(2, false, 3), Bytes{2}));
    sync();
    EXPECT_EQ(stats().queued_frames, 1u);
    clock->advance(151ms);
    ASSERT_TRUE(wait_until([&] { return stats().incomplete_frames == 1; }));
    EXPECT_EQ(stats().packets_lost, 2u);
    EXPECT_EQ(stats().idr_serial, 1u);
    EXPECT_TRUE(stats().awaiting_keyframe);

    send(source.seal_raw(raw_frame_header(3, true), Bytes{3}));
    sync();
    EXPECT_EQ(stats().queued_frames, 1u);
    clock->advance(501ms);
    ASSERT_TRUE(wait_until([&] { return stats().queued_frames == 0; }));
    EXPECT_EQ(stats().idr_serial, 2u);
}

// The thread is kept from its turn for longer than a frame may wait, while the frame's last
// shards arrive in time: they are read before the frame is judged late.
TEST_F(ReceiverWorkerTest, AFrameWhoseRestWaitsInTheSocketIsAssembledAfterTheThreadWasHeld) {
    start();
    punch();
    send(source.seal_raw(raw_frame_header(1, true), Bytes{1}));
    std::array<VideoPacketHeader, 3> shards;
    for (std::uint16_t position = 0; position < shards.size(); ++position) {
        shards[position] = raw_frame_header(2, false, 3);
        shards[position].shard_field = position;
    }
    send(source.seal_raw(shards[0], Bytes{2}));
    sync();

    ASSERT_TRUE(clock->hold_next_reading());
    send(source.seal_raw(shards[1], Bytes{3}));
    send(source.seal_raw(shards[2], Bytes{4}));
    clock->release_after(151ms);
    sync();
    EXPECT_EQ(stats().incomplete_frames, 0u);
    EXPECT_EQ(stats().frames_received, 2u);
    EXPECT_EQ(stats().queued_frames, 2u);
}

}  // namespace
}  // namespace lumaris::native
