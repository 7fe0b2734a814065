/*
 * Runs the capture runtime between a synthetic backend and a recording publisher. Frames go from
 * the backend's own queue through a pump into the bounded publisher queue and then to the
 * publisher, while recovery requests travel the other way, to the capture. The runtime works on
 * the threads of `io`, so tests wait with `eventually` for effects and use hold and release
 * switches to freeze a stage. Beyond the flow of media, the tests cover the numbering of recovery
 * epochs, shutdown and back-pressure.
 */
#include "gamestream_capture_runtime.hpp"
#include <gtest/gtest.h>
#include "gamestream_capture_pumps.hpp"

#include "capture_test_support.hpp"
#include "synthetic_gamestream_backend.hpp"

namespace lumaris::service {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Runtime = PortableGameStreamCaptureRuntime;

// The size equals that of the synthetic display, 320x240, and is the size a keyframe needs to
// answer a recovery request.
constexpr GameStreamCaptureDemand kDemand{.width = 320, .height = 240, .fps = 60, .bitrate_kbps = 4000};

// Takes the demand's size, so that a test changes just the property it is about. The timestamp
// doubles as the frame's identity in the checks.
GameStreamVideoFrame raw_frame(std::size_t size, std::uint64_t timestamp_us, bool keyframe = false,
                               std::optional<std::uint64_t> epoch = std::nullopt) {
    return {.data = SharedBytes::adopt(std::vector<std::uint8_t>(size, 0x5a)),
            .timestamp_us = timestamp_us,
            .recovery_epoch = epoch,
            .width = kDemand.width,
            .height = kDemand.height,
            .is_keyframe = keyframe};
}

// `samples` counts both channels together: 960 samples are 480 stereo frames, 10 ms at 48 kHz.
GameStreamAudioFrame pcm(std::size_t samples, std::uint64_t timestamp_us, std::uint32_t rate = 48'000) {
    return {.samples = std::vector<std::int16_t>(samples, 100),
            .sample_rate = rate,
            .channels = 2,
            .timestamp_us = timestamp_us};
}

class CaptureRuntime : public ::testing::Test {
protected:
    // Throws on failure because the fatal gtest assertions cannot be used in a function that
    // returns a value.
    std::shared_ptr<Runtime> start(std::size_t capacity = 8) {
        auto started = io.await(Runtime::start_for_session(backend, publisher, 7, capacity, kDemand));
        if (!started) throw std::runtime_error(started.error().message());
        return std::move(*started);
    }
    std::shared_ptr<SyntheticCapture> capture() const { return backend->last_capture(); }
    RecoveryRequestResult request(Runtime& runtime) { return io.await(runtime.request_idr()); }
    // A forced request goes through the locked entry point, so the control lock is taken first and
    // held until the request has been made. The runtime is passed as a parameter, which the
    // coroutine keeps in its own frame, and not as a capture, which would live in the lambda
    // object.
    RecoveryRequestResult force(Runtime& runtime) {
        return io.await([](Runtime* runtime) -> boost::asio::awaitable<RecoveryRequestResult> {
            const auto control = co_await runtime->lock_control();
            co_return runtime->request_recovery_locked(control, true);
        }(&runtime));
    }

    // Declared first and therefore destroyed last, after the fixture has let go of the publisher
    // and the backend.
    ThreadedIo io;
    std::shared_ptr<SyntheticGameStreamBackend> backend = std::make_shared<SyntheticGameStreamBackend>();
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
};

TEST_F(CaptureRuntime, StartChecksDemandAndQueueCapacityBeforeTheBackend) {
    struct Case {
        GameStreamCaptureDemand demand;
        std::size_t capacity;
        const char* error;  // nullptr: starts
    };
    // The first row is the largest demand with the largest queue; the refused rows go one past a
    // limit or down to zero.
    const Case cases[] = {
        {{7680, 4320, 240, 200'000}, 64, nullptr},
        {kDemand, 1, nullptr},
        {{7681, 4320, 240, 200'000}, 8, "invalid capture demand: 7681x4320@240, bitrate=200000 kbps"},
        {{1920, 1080, 0, 8000}, 8, "invalid capture demand: 1920x1080@0, bitrate=8000 kbps"},
        {{1920, 1080, 60, 200'001}, 8, "invalid capture demand: 1920x1080@60, bitrate=200001 kbps"},
        {kDemand, 0, "publisher queue capacity must be in 1..=64, got 0"},
        {kDemand, 65, "publisher queue capacity must be in 1..=64, got 65"},
    };
    for (const auto& c : cases) {
        const auto starts_before = backend->starts();
        auto started = io.await(Runtime::start(backend, publisher, c.capacity, c.demand));
        if (c.error) {
            ASSERT_FALSE(started) << c.error;
            EXPECT_EQ(started.error().message(), c.error);
            // An unchanged start count shows that the refusal came before the backend was touched.
            EXPECT_EQ(backend->starts(), starts_before);
        } else {
            ASSERT_TRUE(started) << started.error().message();
            // Each started runtime is stopped before the next row, so the rows do not overlap.
            EXPECT_EQ(io.await((*started)->stop()), Runtime::Result{});
        }
    }
    // With a valid demand the backend is asked, and its own refusal comes out with its text
    // unchanged.
    backend->fail_next_start(GameStreamBackendError::permission_not_granted("screen capture"));
    auto refused = io.await(Runtime::start(backend, publisher, 8, kDemand));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "required screen capture permission is not granted");
}

TEST_F(CaptureRuntime, DisplayStartPassesTheExpectedSizeToTheBackend) {
    // The caller states the size it saw when it chose the display. A mismatch with the present
    // 320x240 refuses the start rather than capturing a display that has changed.
    auto moved = io.await(Runtime::start_for_session_on_display(
        backend, publisher, 3, {.display_id = 1, .width = 1920, .height = 1080}, 8, kDemand));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(),
              "display operation failed: selected display changed before launch (expected 1920x1080, now 320x240)");
    auto started = io.await(Runtime::start_for_session_on_display(
        backend, publisher, 3, {.display_id = 1, .width = 320, .height = 240}, 8, kDemand));
    ASSERT_TRUE(started);
    // Four tasks with sound against two without, as the next test shows: each stream takes two.
    EXPECT_EQ((*started)->task_count(), 4u);
}

TEST_F(CaptureRuntime, WithoutSystemSoundOnlyVideoTasksRun) {
    // The fixture's backend has to be replaced before `start`, which hands it to the runtime.
    backend = std::make_shared<SyntheticGameStreamBackend>(SyntheticCaptureOptions{.with_audio = false});
    const auto runtime = start();
    EXPECT_EQ(runtime->task_count(), 2u);
    ASSERT_EQ(capture()->emit_video(), QueueSendResult::Sent);
    EXPECT_TRUE(eventually([&] { return publisher->count_video() == 1; }));
}

TEST_F(CaptureRuntime, FramesAndBlocksArePublishedInCaptureOrder) {
    const auto runtime = start();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(capture()->emit_video(), QueueSendResult::Sent);
        // Waiting until the pump has taken the frame keeps the backend's short queue from filling
        // up and refusing a later one.
        ASSERT_TRUE(eventually([&] { return capture()->backlog() == 0; }));
        ASSERT_EQ(capture()->emit_audio(960, 10'000u * i), QueueSendResult::Sent);
    }
    ASSERT_TRUE(eventually([&] { return publisher->events().size() == 10; }));
    std::uint64_t last_video = 0;
    std::uint64_t last_audio = 0;
    for (const auto& event : publisher->events()) {
        if (const auto* frame = std::get_if<GameStreamVideoFrame>(&event)) {
            // Order is checked within each stream; the interleaving of video and sound is left
            // open.
            EXPECT_GE(frame->timestamp_us, last_video);
            last_video = frame->timestamp_us;
        } else {
            EXPECT_GE(std::get<GameStreamAudioFrame>(event).timestamp_us, last_audio);
            last_audio = std::get<GameStreamAudioFrame>(event).timestamp_us;
        }
    }
    // Five frames are stamped from 0 in steps of a sixtieth of a second, so the last is at 66,666
    // µs.
    EXPECT_EQ(last_video, 4'000'000u / 60);
    EXPECT_EQ(last_audio, 40'000u);
}

TEST_F(CaptureRuntime, PumpsDropFramesThatBreakTheLimits) {
    const auto runtime = start();
    auto too_wide = raw_frame(100, 1);
    too_wide.width = 7681;
    // Timestamps 1 to 6 name the frames. Only 3, an ordinary frame, and 6, a keyframe of exactly
    // the largest size, may pass.
    GameStreamVideoFrame video[] = {
        std::move(too_wide),
        raw_frame(100, 2, false, 5),  // an epoch acknowledgement must be a keyframe
        raw_frame(100, 3),
        raw_frame(0, 4),
        raw_frame(kMaxAccessUnitBytes + 1, 5),
        raw_frame(kMaxAccessUnitBytes, 6, true, 5),
    };
    // Blocks 2 and 6 may pass. 9600 samples are 4800 stereo frames, exactly 100 ms at 48 kHz, and
    // 9602 are one frame more.
    GameStreamAudioFrame audio[] = {
        pcm(4801, 1),          // not whole stereo frames
        pcm(9600, 2),          // 100 ms
        pcm(9602, 3),          // over 100 ms
        pcm(960, 4, 0),        // no sample rate
        pcm(960, 5, 192'001),  // beyond any capture
        pcm(960, 6, 44'100),   // the media output, not the pump, insists on 48 kHz
    };
    for (auto& frame : video) {
        // `Sent` means that the backend's queue took the frame, not that the pump admitted it, so
        // invalid frames are accepted here too.
        ASSERT_EQ(capture()->offer_video(std::move(frame)), QueueSendResult::Sent);
        ASSERT_TRUE(eventually([&] { return capture()->backlog() == 0; }));
    }
    for (auto& block : audio) {
        ASSERT_EQ(capture()->offer_audio(std::move(block)), QueueSendResult::Sent);
        ASSERT_TRUE(eventually([&] { return capture()->backlog() == 0; }));
    }
    // The last item of each list is valid. With the earlier ones dropped as expected, a count of
    // two is reached when that item arrives, after the pump has judged all those before it.
    ASSERT_TRUE(eventually([&] { return publisher->count_video() == 2 && publisher->count_audio() == 2; }));
    std::vector<std::uint64_t> video_times;
    std::vector<std::uint64_t> audio_times;
    for (const auto& event : publisher->events()) {
        if (const auto* frame = std::get_if<GameStreamVideoFrame>(&event)) {
            video_times.push_back(frame->timestamp_us);
        } else {
            audio_times.push_back(std::get<GameStreamAudioFrame>(event).timestamp_us);
        }
    }
    EXPECT_EQ(video_times, (std::vector<std::uint64_t>{3, 6}));
    EXPECT_EQ(audio_times, (std::vector<std::uint64_t>{2, 6}));
}

TEST_F(CaptureRuntime, RecoveryEpochsAreNumberedAndCoalescedUntilTheirKeyframe) {
    const auto runtime = start();
    // `requested` tells whether this call reached the encoder. The second call joins the open
    // episode: same epoch, and still one request at the capture.
    EXPECT_EQ(request(*runtime), (RecoveryResult{.epoch = 1, .requested = true}));
    EXPECT_EQ(request(*runtime), (RecoveryResult{.epoch = 1, .requested = false}));
    EXPECT_EQ(capture()->keyframe_requests(), (std::vector<std::uint64_t>{1}));

    // A keyframe of another size does not answer the episode.
    auto resized = raw_frame(100, 1, true, 1);
    // It carries the right epoch but is 640 wide, so it is published like any valid frame and the
    // episode stays open.
    resized.width = 640;
    ASSERT_EQ(capture()->offer_video(std::move(resized)), QueueSendResult::Sent);
    ASSERT_TRUE(eventually([&] { return publisher->count_video() == 1; }));
    EXPECT_EQ(request(*runtime), (RecoveryResult{.epoch = 1, .requested = false}));

    // The synthetic encoder answers the request with a keyframe stamped with its epoch.
    ASSERT_EQ(capture()->emit_video(), QueueSendResult::Sent);
    // The episode closes when its keyframe passes through the runtime, which happens on another
    // thread; asking before that would still be coalesced into epoch 1.
    ASSERT_TRUE(eventually([&] { return !runtime->recovery().active; }));
    EXPECT_EQ(request(*runtime), (RecoveryResult{.epoch = 2, .requested = true}));
    EXPECT_EQ(capture()->keyframe_requests(), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(CaptureRuntime, ARefusedRequestIsRepeatedUnderTheSameEpoch) {
    const auto runtime = start();
    capture()->refuse_keyframe_requests(true);
    const auto refused = request(*runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "capture failed: request IDR: encoder is busy");
    // The episode is opened even though the encoder refused, and it remembers the size that its
    // keyframe must have.
    EXPECT_EQ(runtime->recovery().active, (ActiveRecovery{.epoch = 1, .width = 320, .height = 240}));

    capture()->refuse_keyframe_requests(false);
    // Unlike a coalesced request this one is sent again, because the first did not get through. No
    // new number is used up: the capture sees 1 twice and the next epoch is still 2.
    EXPECT_EQ(request(*runtime), (RecoveryResult{.epoch = 1, .requested = true}));
    EXPECT_EQ(capture()->keyframe_requests(), (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(runtime->recovery().next_epoch, 2u);
}

TEST_F(CaptureRuntime, AForcedRequestOpensANewEpochWhileAnotherIsOutstanding) {
    const auto runtime = start();
    EXPECT_EQ(force(*runtime), (RecoveryResult{.epoch = 1, .requested = true}));
    // Forcing skips the coalescing: epoch 2 replaces the unanswered epoch 1, and an ordinary
    // request made afterwards joins epoch 2.
    EXPECT_EQ(force(*runtime), (RecoveryResult{.epoch = 2, .requested = true}));
    EXPECT_EQ(request(*runtime), (RecoveryResult{.epoch = 2, .requested = false}));
    EXPECT_EQ(capture()->keyframe_requests(), (std::vector<std::uint64_t>{1, 2}));
    // A keyframe for the superseded epoch does not close the new one.
    ASSERT_EQ(capture()->offer_video(raw_frame(100, 1, true, 1)), QueueSendResult::Sent);
    ASSERT_TRUE(eventually([&] { return publisher->count_video() == 1; }));
    // The late keyframe was published, but its epoch 1 no longer matches the open episode.
    EXPECT_EQ(runtime->recovery().active->epoch, 2u);
}

TEST_F(CaptureRuntime, DemandAndDisplayChangesAskForAKeyframeOfTheNewStream) {
    const auto runtime = start();
    // The result tells whether anything changed. An equal demand with no request outstanding does
    // nothing.
    EXPECT_EQ(io.await(runtime->reconfigure(kDemand)), false);
    EXPECT_TRUE(capture()->keyframe_requests().empty());

    auto faster = kDemand;
    faster.bitrate_kbps = 8000;
    EXPECT_EQ(io.await(runtime->reconfigure(faster)), true);
    EXPECT_EQ(runtime->demand(), faster);
    EXPECT_EQ(capture()->demand(), faster);
    // No keyframe has answered epoch 1 yet, but a display change alters the stream again and opens
    // epoch 2 instead of joining it.
    EXPECT_EQ(io.await(runtime->set_display(2)), true);
    EXPECT_EQ(io.await(runtime->set_display(2)), false) << "the display it has: no restart, no keyframe";
    EXPECT_EQ(capture()->keyframe_requests(), (std::vector<std::uint64_t>{1, 2}));

    // An unchanged demand repeats only a request the lease refused.
    capture()->refuse_keyframe_requests(true);
    // The request for epoch 3 is refused, so the call reports an error and leaves that request to
    // be repeated.
    ASSERT_FALSE(io.await(runtime->set_display(3)));
    capture()->refuse_keyframe_requests(false);
    // False, as the demand is unchanged, yet the refused request is sent once more. The capture
    // logs refused requests as well, hence 3 appears twice.
    EXPECT_EQ(io.await(runtime->reconfigure(faster)), false);
    EXPECT_EQ(capture()->keyframe_requests(), (std::vector<std::uint64_t>{1, 2, 3, 3}));

    // A running capture gets the same demand check as a start, so a frame rate of 0 is refused
    // here too.
    faster.fps = 0;
    EXPECT_EQ(io.await(runtime->reconfigure(faster)).error().message(),
              "invalid capture demand: 320x240@0, bitrate=8000 kbps");
}

TEST_F(CaptureRuntime, StopCallsShareOneOutcomeAndLaterRequestsAreRefused) {
    const auto runtime = start();
    // The capture's stop is held open, so both calls are certain to overlap.
    capture()->hold_stop();
    auto first = boost::asio::co_spawn(io.context(), runtime->stop(), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io.context(), runtime->stop(), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return capture()->stop_calls() == 1; }));
    // A short wait that should time out: neither caller may see an outcome before the capture has
    // really stopped.
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(runtime->phase(), RuntimePhase::Stopping);

    capture()->release_stop();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // A call after the end gets the stored outcome, and the capture's stop is not run again.
    EXPECT_TRUE(io.await(runtime->stop()));
    EXPECT_EQ(capture()->stop_calls(), 1u);
    EXPECT_EQ(runtime->phase(), RuntimePhase::Stopped);
    EXPECT_EQ(request(*runtime).error().message(), "GameStream capture runtime is not running");
}

// A shutdown can fail because the capture refuses to stop or because a task ended with an
// exception. Both are reported by `stop`, as the same kind of failure.
TEST_F(CaptureRuntime, FailuresOfTheLeaseOrOfATaskEndTheShutdownAsFailed) {
    {
        const auto runtime = start();
        // The text shows the layers: the runtime's prefix, then the backend's capture failure,
        // then the cause.
        capture()->fail_stop(true);
        const auto stopped = io.await(runtime->stop());
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(),
                  "GameStream capture shutdown failed: capture failed: stop capture: display vanished");
    }
    // The first runtime has gone with its scope. This one gets a capture of its own, which
    // `capture()` now returns.
    const auto runtime = start();
    publisher->throw_on_publish("publisher exploded");
    ASSERT_EQ(capture()->emit_video(), QueueSendResult::Sent);
    // With its publisher gone the video pump ends at the next frame, and the capture sees that.
    ASSERT_TRUE(eventually([&] { return capture()->offer_video(raw_frame(10, 0)) == QueueSendResult::Closed; }));
    const auto stopped = io.await(runtime->stop());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), GameStreamCaptureRuntimeError::Kind::ShutdownFailed);
    // Only the exception's text is looked for, so the wording around it may change.
    EXPECT_NE(stopped.error().message().find("publisher exploded"), std::string::npos) << stopped.error().message();
    // A failed task does not spare the capture its stop: it must still be released, and exactly
    // once.
    EXPECT_EQ(capture()->stop_calls(), 1u);
}

TEST_F(CaptureRuntime, ShutdownAbandonsAPublicationInFlight) {
    const auto runtime = start();
    publisher->hold_video();
    ASSERT_EQ(capture()->emit_video(), QueueSendResult::Sent);
    // The publisher has begun with the frame but is held, so the shutdown meets a publication that
    // would not finish by itself.
    ASSERT_TRUE(eventually([&] { return publisher->video_started() == 1; }));
    EXPECT_TRUE(io.await(runtime->stop()));
    // The held frame was abandoned rather than completed, and `stop` returned without waiting for
    // a release.
    EXPECT_EQ(publisher->count_video(), 0u);
    EXPECT_TRUE(capture()->stopped());
}

TEST_F(CaptureRuntime, DroppingTheRuntimeStopsTheCaptureInTheBackground) {
    // The returned pointer is discarded, so the runtime loses its last outside owner in this very
    // statement.
    start();
    // Nobody awaits this stop, so the test has to poll for it. The capture object can still be
    // asked because the backend hands it out.
    EXPECT_TRUE(eventually([&] { return capture()->stopped(); }));
    EXPECT_EQ(capture()->stop_calls(), 1u);
    EXPECT_EQ(capture()->emit_video(), QueueSendResult::Closed);
}

// Offers frames the way a capture callback does, giving the pump a moment to take each.
std::size_t offer_until_full(SyntheticCapture& capture, std::size_t frame_size, std::size_t limit) {
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (capture.offer_video(raw_frame(frame_size, i)) != QueueSendResult::Sent) break;
        ++accepted;
        // The result is ignored on purpose. While the pipeline moves, the wait ends early; once it
        // is blocked, the wait runs out and the next offer fills the backend's queue or is
        // refused.
        eventually([&] { return capture.backlog() == 0; }, 100ms);
    }
    return accepted;
}

TEST_F(CaptureRuntime, AFloodingBackendIsHeldBackByTheQueueBound) {
    // The queue of 4 is the tightest bound here: frames of 1000 bytes come nowhere near the byte
    // budget.
    const auto runtime = start(4);
    publisher->hold_video();
    // One in publication, four queued, one held by the pump, two in the backend's queue.
    EXPECT_EQ(offer_until_full(*capture(), 1000, 100), 8u);
    publisher->release_video();
    // All eight accepted frames arrive after the release, so holding back loses nothing that was
    // taken.
    ASSERT_TRUE(eventually([&] { return publisher->count_video() == 8; }));
}

TEST_F(CaptureRuntime, AFloodingBackendIsHeldBackByTheByteBudgetOfBothStreams) {
    // With the largest queue allowed, the count cannot be the limit, which leaves the byte budget
    // to stop the flood.
    const auto runtime = start(64);
    publisher->hold_video();
    // 32 MiB hold four access units of 8 MiB: one in publication and three queued; then one
    // waits in the pump and two in the backend's queue, although the publisher queue has room.
    EXPECT_EQ(offer_until_full(*capture(), kMaxAccessUnitBytes, 100), 7u);

    // Sound shares the exhausted budget and waits too.
    ASSERT_EQ(capture()->emit_audio(960, 0), QueueSendResult::Sent);
    // This wait is meant to run out: the sound must not arrive while the video holds the whole
    // budget.
    EXPECT_FALSE(eventually([&] { return publisher->count_audio() == 1; }, 100ms));
    publisher->release_video();
    EXPECT_TRUE(eventually([&] { return publisher->count_video() == 7 && publisher->count_audio() == 1; }));
    std::uint64_t expected = 0;
    for (const auto& event : publisher->events()) {
        if (const auto* frame = std::get_if<GameStreamVideoFrame>(&event)) {
            // The seven frames come out as 0 to 6 without a gap, so waiting for the budget neither
            // drops nor reorders them.
            EXPECT_EQ(frame->timestamp_us, expected++);
        }
    }
}

}  // namespace
}  // namespace lumaris::service
