/*
 * Feeds hand-built records to the C callbacks that native capture uses for video, audio and state,
 * then reads the effect from a CallbackContext: queue sizes, the keyframe latch, the outstanding
 * recovery epoch and the status watch. The fixture holds the receiving ends, so frames pile up
 * until a test takes them out, which is how overflow is provoked. Video tests go through
 * deliver(), and what they expect depends on the order of the earlier calls. The last test stands
 * apart and checks how stream settings become a native capture configuration.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

#include "gamestream_backend_macos/native_capture.hpp"

namespace lumaris::service::macos_backend {
namespace {

// A callback context whose queues the test holds; no native capture, so refresh requests go
// nowhere and only the keyframe latch shows them.
class CaptureCallbacksTest : public ::testing::Test {
protected:
    // The senders move into the context while the receivers stay here, so the queues keep both
    // ends for the whole test. The probe is built from the context's own video sender, so its size
    // is that of the queue the callback fills.
    CaptureCallbacksTest() {
        auto [video_sender, video_receiver] = make_bounded_queue<GameStreamVideoFrame>(kVideoQueueCapacity);
        auto [audio_sender, audio_receiver] = make_bounded_queue<GameStreamAudioFrame>(kAudioQueueCapacity);
        video.emplace(std::move(video_receiver));
        audio.emplace(std::move(audio_receiver));
        context = std::make_shared<CallbackContext>(std::move(video_sender), std::move(audio_sender));
        probe.emplace(context->video);
    }

    // Epoch 0 stands for no recovery request. The sequence advances on each call, so a refused
    // frame uses up a number too.
    void deliver(bool keyframe, std::uint64_t epoch = 0, std::uint32_t format = LUMARIS_GS_FRAME_FORMAT_ANNEX_B) {
        LumarisGsCapturedVideoFrame frame{
            80, LUMARIS_GS_CODEC_H264, format, 320, 240, bytes.data(), bytes.size(), 1000, ++sequence, epoch, 5,
            0,  keyframe ? 1u : 0u};
        LumarisGsBackendFrameCallback(context.get(), &frame);
    }

    std::size_t queued() const { return probe->size(); }

    // The oldest queued frame; there must be one.
    std::optional<GameStreamVideoFrame> take() {
        // receive() is a coroutine, so a private io_context drives it on this thread. The lambda
        // writes to a local by reference, which holds because run() is done before the function
        // returns.
        boost::asio::io_context io;
        std::optional<GameStreamVideoFrame> taken;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { taken = co_await video->receive(); }, boost::asio::detached);
        io.run();
        return taken;
    }

    // Keyframes and delta frames share this payload, so the flag in the record is what tells them
    // apart.
    std::vector<std::uint8_t> bytes{0, 0, 0, 1, 0x65, 1, 2};
    std::uint64_t sequence = 0;
    std::shared_ptr<CallbackContext> context;
    std::optional<QueueSender<GameStreamVideoFrame>> probe;
    std::optional<QueueReceiver<GameStreamVideoFrame>> video;
    std::optional<QueueReceiver<GameStreamAudioFrame>> audio;
};

TEST_F(CaptureCallbacksTest, AFullQueueDropsDeltaFramesUntilAKeyframeGetsThrough) {
    deliver(true);
    deliver(false);
    EXPECT_EQ(queued(), 2u);
    EXPECT_FALSE(context->keyframe_needed);
    // The queue already holds two frames, so this third one is refused and raises the latch.
    deliver(false);
    EXPECT_TRUE(context->keyframe_needed) << "a refused frame breaks the stream";
    EXPECT_EQ(queued(), 2u);
    ASSERT_TRUE(take());
    ASSERT_TRUE(take());
    // Draining made room, yet the latch still stands. A delta frame let in here would refer to the
    // one that was lost.
    deliver(false);
    EXPECT_EQ(queued(), 0u) << "delta frames wait for a keyframe";
    deliver(true);
    EXPECT_EQ(queued(), 1u);
    EXPECT_FALSE(context->keyframe_needed);
    deliver(false);
    EXPECT_EQ(queued(), 2u);
}

TEST_F(CaptureCallbacksTest, KeyframesAnswerTheHighestOutstandingEpoch) {
    deliver(false, 0, 7);  // not Annex-B: refused, but its epoch is remembered
    EXPECT_EQ(context->outstanding_epoch, 0u) << "an invalid frame without an epoch asks for nothing";
    EXPECT_FALSE(context->keyframe_needed);
    // This keyframe is refused for its format, but the request it would have answered is still
    // open: epoch 9 stays in the context and the latch goes up.
    deliver(true, 9, 7);
    EXPECT_EQ(context->outstanding_epoch, 9u);
    EXPECT_TRUE(context->keyframe_needed);
    deliver(false);
    EXPECT_EQ(queued(), 0u) << "delta frames wait for the keyframe";
    // Its own epoch is 0, so the 9 on the queued frame comes from the context, which then goes
    // back to 0.
    deliver(true);
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(take()->recovery_epoch, 9u) << "the keyframe answers the epoch the refused one carried";
    EXPECT_EQ(context->outstanding_epoch, 0u);
    EXPECT_FALSE(context->keyframe_needed);
    deliver(false);
    EXPECT_EQ(queued(), 1u);
}

TEST_F(CaptureCallbacksTest, FramesThatFailValidationAreRefused) {
    deliver(false, 4);  // a recovery epoch on a delta frame
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(context->keyframe_needed);
    // States a size one below the 80 that deliver() uses, with the remaining fields zero.
    LumarisGsCapturedVideoFrame short_record{79};
    LumarisGsBackendFrameCallback(context.get(), &short_record);
    LumarisGsBackendFrameCallback(nullptr, &short_record);
    LumarisGsBackendFrameCallback(context.get(), nullptr);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(CaptureCallbacksTest, AudioMustBe48KhzStereoAndOverflowIsDropped) {
    std::vector<std::int16_t> samples(960 * 2, 7);
    const auto block = [&](std::uint32_t rate, std::uint32_t frames, std::uint64_t count) {
        return LumarisGsCapturedAudioFrame{56, 1, rate, 2, frames, samples.data(), count, 10, 1};
    };
    // One defect per record: a wrong rate, 1919 samples where 960 stereo frames need 1920, no
    // frames at all, and 4801 frames whose count of 9602 does match. The last claims more samples
    // than the buffer has, so it must be refused before its data is read.
    const LumarisGsCapturedAudioFrame refused[] = {block(44'100, 960, 1920), block(48'000, 960, 1919),
                                                   block(48'000, 0, 0), block(48'000, 4801, 9602)};
    for (const auto& frame : refused) LumarisGsBackendAudioCallback(context.get(), &frame);
    EXPECT_EQ(context->audio.size(), 0u);
    const auto good = block(48'000, 960, 1920);
    for (int i = 0; i < 6; ++i) LumarisGsBackendAudioCallback(context.get(), &good);
    EXPECT_EQ(context->audio.size(), kAudioQueueCapacity);
}

TEST_F(CaptureCallbacksTest, StateReportsReachTheWatchAsValidText) {
    auto status = context->status.subscribe();
    EXPECT_EQ(status.borrow().message, "capture created");
    // The byte 0xFF cannot occur in UTF-8, so it arrives as the three-byte replacement character
    // U+FFFD. The null message further down becomes an empty string.
    LumarisGsBackendStateCallback(context.get(), LUMARIS_GS_CAPTURE_FAILED, -3805, "bad \xFF byte");
    EXPECT_EQ(status.borrow().state, LUMARIS_GS_CAPTURE_FAILED);
    EXPECT_EQ(status.borrow().code, -3805);
    EXPECT_EQ(status.borrow().message, "bad \xEF\xBF\xBD byte");
    LumarisGsBackendStateCallback(context.get(), LUMARIS_GS_CAPTURE_STOPPED, 0, nullptr);
    EXPECT_EQ(status.borrow().message, "");
}

TEST(NativeCaptureConfig, KeyframesComeOnlyWhenAskedFor) {
    const auto config = native_config({1920, 1080, 60, 20'000, GsVideoCodec::H265, true}, 3);
    EXPECT_EQ(config.struct_size, 36u);
    EXPECT_EQ(config.display_id, 3u);
    // 60 frames a second times 3600 seconds is 216000 frames, so a periodic keyframe would come
    // once an hour at most.
    EXPECT_EQ(config.keyframe_interval, 60u * 3600);
    EXPECT_EQ(config.shows_cursor, 1);
    EXPECT_EQ(config.codec, LUMARIS_GS_CODEC_HEVC);
    EXPECT_EQ(native_config({1920, 1080, 240, 1, GsVideoCodec::H264, false}, 0).codec, LUMARIS_GS_CODEC_H264);
}

}  // namespace
}  // namespace lumaris::service::macos_backend
