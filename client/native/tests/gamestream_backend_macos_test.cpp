/*
 * Runs the macOS GameStream backend on a harness whose platform parts the tests control: they emit
 * or fail stream output, suspend dispatch queues and move the timers by hand. A start yields a
 * session with a lease, which steers and stops the capture, and queues from which the encoded
 * video and the audio are read. Timeouts follow one pattern: spawn the operation, wait until its
 * sleep has been recorded, then advance the timers by that length. Capture health is shared by the
 * whole process, so it outlives a single test and has to be healed before each one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "annex_b.hpp"
#include "gamestream_backend_macos/native_capture.hpp"
#include "h264_test_codec.hpp"
#include "support/log_capture.hpp"
#include "support/macos_backend_harness.hpp"

namespace lumaris::native {
namespace {

using namespace std::chrono_literals;
using macos::CaptureHealthState;
using macos::process_capture_health;
using service::GameStreamBackendError;
using service::GameStreamCaptureDemand;
using service::GsVideoCodec;
using testing::eventually;

class MacOsBackendTest : public ::testing::Test {
protected:
    // Some tests end with the health state failed or gated, and a start would then be refused for
    // a reason that has nothing to do with the next test. A failed ASSERT here also keeps the test
    // body from running.
    void SetUp() override { ASSERT_TRUE(testing::heal_capture_health(*harness.platform.timers)); }

    // Counts the recorded sleeps of exactly this length. Tests wait for the count to rise before
    // they advance the timers, so that time does not move before the code has begun to wait. Where
    // a start may already have slept for the same length, they compare with a count taken earlier.
    std::size_t sleeps_of(std::chrono::milliseconds length) const {
        const auto sleeps = harness.timers->sleeps();
        return static_cast<std::size_t>(std::ranges::count(sleeps, length));
    }

    testing::MacOsBackendHarness harness;
};

// Takes any result type whose error has a message(). An unexpected success becomes a text too, so
// a comparison fails with a readable difference instead of reading an error that is not there.
std::string error_text(const auto& result) {
    return result ? std::string("success") : result.error().message();
}

TEST_F(MacOsBackendTest, DemandsAreCheckedBeforeAnythingStarts) {
    struct Case {
        const char* name;
        GameStreamCaptureDemand demand;
        std::string error;
    };
    // Each demand gives width, height, frame rate and bit rate in kbps. The first three rows leave
    // the codec at its default, and each has one bad value among otherwise plausible ones, so the
    // expected text shows which check refused it.
    const Case cases[] = {
        {"odd width",
         {1921, 1080, 60, 2000},
         "capture failed: VideoToolbox NV12 dimensions must be even, got 1921x1080"},
        {"241 fps", {1920, 1080, 241, 2000}, "invalid capture demand: 1920x1080@241, bitrate=2000 kbps"},
        {"bit rate 0", {1920, 1080, 60, 0}, "invalid capture demand: 1920x1080@60, bitrate=0 kbps"},
        {"AV1", {1920, 1080, 60, 2000, GsVideoCodec::AV1}, "GameStream codec is not supported: AV1"},
        {"H.265 on a software encoder that cannot keep pace",
         {1920, 1080, 60, 2000, GsVideoCodec::H265},
         "GameStream codec is not supported: H265"},
    };
    for (const auto& [name, demand, error] : cases) {
        SCOPED_TRACE(name);
        const auto started = harness.start(std::nullopt, demand);
        EXPECT_EQ(error_text(started), error);
    }
    // The refusals came before the backend created a stream, so a bad demand leaves nothing to
    // tear down.
    EXPECT_TRUE(harness.platform.screen_capture->streams().empty());
}

TEST_F(MacOsBackendTest, CapabilitiesAndDisplays) {
    const auto capabilities = harness.backend->capabilities();
    EXPECT_EQ(capabilities.codecs, std::vector{GsVideoCodec::H264}) << "libx265 cannot keep a hardware pace";
    EXPECT_EQ(capabilities.encoder_name, "libx264");
    EXPECT_TRUE(capabilities.system_audio);
    EXPECT_TRUE(capabilities.quality_control_v3);

    const auto modes = harness.backend->display_modes();
    ASSERT_TRUE(modes);
    EXPECT_EQ(*modes, (std::vector{service::GameStreamDisplayMode{320, 240, 0, true}}));
    // Display 9 does not exist in the harness. The bridge's code has no wording of its own here,
    // so the message carries the number and the step that failed.
    EXPECT_EQ(error_text(harness.backend->display_dimensions(9)),
              "capture failed: read current display dimensions: native bridge returned -21004");
    EXPECT_EQ(error_text(harness.backend->set_display_mode({1920, 1080, 60, false})),
              "display operation failed: macOS physical display mode control is disabled");
}

TEST_F(MacOsBackendTest, BridgeCodesBecomeBackendErrors) {
    struct Case {
        std::int32_t status;
        std::string text;
    };
    // The step name passed in appears in each message except the one for missing permission, which
    // stands alone. The last row is a code without its own text and shows the fallback that prints
    // the number.
    for (const auto& [status, text] :
         {Case{-21013, "capture failed: start capture: the screen capture health circuit is open"},
          Case{-21011, "capture failed: start capture: unsupported operation"},
          Case{-21010, "required screen capture permission is not granted"},
          Case{-21002, "capture failed: start capture: invalid native state"},
          Case{-21001, "capture failed: start capture: invalid native argument"},
          Case{-12345, "capture failed: start capture: native bridge returned -12345"}}) {
        EXPECT_EQ(service::macos_backend::capture_status_error(status, "start capture").message(), text);
    }
}

TEST_F(MacOsBackendTest, ACaptureQueuesDecodableFramesAndSystemAudioUntilItStops) {
    auto started = harness.start();
    ASSERT_TRUE(started) << started.error().message();
    auto& session = *started;
    ASSERT_TRUE(session.audio_frames);
    const auto stream = harness.newest_stream();
    // The start has already consumed one frame from the stream, and that one is waiting in the
    // queue. This is the second, which is why the loop below reads two.
    ASSERT_TRUE(stream->emit_frame());
    ASSERT_TRUE(stream->emit_audio());

    // One decoder serves both frames, because the second is a delta frame and can only be decoded
    // after the key frame before it.
    service::testing_support::H264TestDecoder decoder;
    for (int i = 0; i < 2; ++i) {
        const auto frame = harness.next(session.video_frames);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->is_keyframe, i == 0);
        EXPECT_EQ(frame->width, testing::MacOsBackendHarness::kWidth);
        EXPECT_FALSE(frame->is_h265);
        // The epoch is set only on a frame that answers a request_idr(), and none has been made
        // yet.
        EXPECT_FALSE(frame->recovery_epoch);
        EXPECT_TRUE(decoder.decode(frame->data.span())) << "frame " << i;
    }
    const auto block = harness.next(*session.audio_frames);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->samples.size(), 1920u);
    EXPECT_EQ(block->sample_rate, 48'000u);

    // The number given here comes back as recovery_epoch on the key frame that answers it, so a
    // caller can tell that frame from an ordinary key frame.
    EXPECT_TRUE(session.lease->request_idr(1));
    ASSERT_TRUE(stream->emit_frame());
    const auto answer = harness.next(session.video_frames);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_keyframe);
    EXPECT_EQ(answer->recovery_epoch, 1u);

    const auto stopped = harness.run(session.lease->stop());
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(error_text(session.lease->request_idr(2)), "capture failed: capture is already stopped");
    EXPECT_EQ(error_text(harness.run(session.lease->set_display(2))), "capture failed: capture is already stopped");
    // Proving that nothing arrives costs the full wait, so it is kept short.
    EXPECT_FALSE(harness.next(session.video_frames, 50ms)) << "nothing after the stop";
}

TEST_F(MacOsBackendTest, StartsAreRefusedWithoutPermissionOnAChangedDisplayOrAnOpenCircuit) {
    harness.platform.permissions->set_screen_capture_granted(false);
    EXPECT_EQ(error_text(harness.start()), "required screen capture permission is not granted");
    // Granted again so that the next refusal can only come from the display check.
    harness.platform.permissions->set_screen_capture_granted(true);

    EXPECT_EQ(error_text(harness.start(7, testing::MacOsBackendHarness::demand(), {{2, 1920, 1080}})),
              "display operation failed: selected display changed before launch (expected 1920x1080, now 320x240)");

    // Trips the circuit directly, without a capture that fails. The gate lasts 90 s here: after
    // the 1 s advance below, the message reports 89000 ms remaining.
    process_capture_health().report_failure(0, macos::capture_failure::kVideoToolbox, false);
    harness.platform.timers->advance(1s);
    EXPECT_EQ(error_text(harness.start()),
              "capture failed: ScreenCaptureKit health circuit is gated (state=1, reason=6, remaining_ms=89000, "
              "generation=" +
                  std::to_string(process_capture_health().status().generation) +
                  ", transition_in_flight=0, orphaned_transition=0)");
    // Holds for all three refusals above: each came before a stream was created.
    EXPECT_TRUE(harness.platform.screen_capture->streams().empty());
}

TEST_F(MacOsBackendTest, ASessionOwnsOneCaptureAtATime) {
    auto first = harness.start(7);
    ASSERT_TRUE(first);
    EXPECT_EQ(error_text(harness.start(7)), "capture failed: GameStream session 7 already owns a macOS capture");
    // Dropping the lease without calling stop() is enough to free the session for a new capture.
    first->lease.reset();
    auto again = harness.start(7);
    EXPECT_TRUE(again) << error_text(again);
}

TEST_F(MacOsBackendTest, AStartWithoutAFirstFrameTimesOutAfterTenSeconds) {
    // Spawned rather than awaited, because this start cannot finish until the test moves the
    // timers.
    auto pending = harness.spawn(harness.backend->start_capture(testing::MacOsBackendHarness::demand()));
    ASSERT_TRUE(eventually([&] {
        const auto stream = harness.newest_stream();
        // Both conditions matter. The timeout must be pending before time moves, and the stream
        // must be running, or the failure would not be the one for a stream that delivers no
        // frame.
        return sleeps_of(10s) >= 1 && stream && stream->running();
    }));
    harness.platform.timers->advance(10s);
    // This limit is real time and only guards against a hang; the ten seconds under test were the
    // timers' advance above.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(error_text(*pending.get()), "capture failed: timed out waiting for ScreenCaptureKit to start");
    const auto status = process_capture_health().status();
    EXPECT_EQ(status.state, CaptureHealthState::Failed);
    EXPECT_EQ(status.reason, 3) << "the stream ran but delivered no frame";
}

TEST_F(MacOsBackendTest, ChangesOfRateKeepTheCaptureAndChangesOfSizeReplaceIt) {
    auto started = harness.start(3);
    ASSERT_TRUE(started);
    auto& lease = *started->lease;
    const auto first_stream = harness.newest_stream();

    auto faster = testing::MacOsBackendHarness::demand();
    faster.bitrate_kbps = 8000;
    EXPECT_TRUE(harness.feeding_frames(harness.spawn(lease.reconfigure(faster))));
    // The same stream object shows that a new bit rate is applied to the running capture.
    EXPECT_EQ(harness.newest_stream(), first_stream);

    const auto smaller = testing::MacOsBackendHarness::demand(160, 120);
    // A new stream counts as started only when its first frame arrives, so frames must be fed
    // while the change is in progress.
    const auto replaced = harness.feeding_frames(harness.spawn(lease.reconfigure(smaller)));
    ASSERT_TRUE(replaced) << replaced.error().message();
    const auto second_stream = harness.newest_stream();
    EXPECT_NE(second_stream, first_stream);
    EXPECT_EQ(second_stream->configuration().width, 160u);
    EXPECT_FALSE(first_stream->running());

    // Frames of the old size may still be queued ahead of the new ones, so they are skipped. The
    // loop also ends when no frame comes, which the assertion after it catches.
    auto frame = harness.next(started->video_frames);
    while (frame && frame->width != 160) frame = harness.next(started->video_frames);
    ASSERT_TRUE(frame) << "the queue goes on with frames of the new size";
    // A decoder cannot carry on from pictures of another size, so the new size has to begin with a
    // key frame.
    EXPECT_TRUE(frame->is_keyframe);
}

TEST_F(MacOsBackendTest, SwitchingDisplaysMovesTheCaptureAndTheSessionsPointer) {
    auto started = harness.start(4);
    ASSERT_TRUE(started);
    auto& lease = *started->lease;
    const auto first_stream = harness.newest_stream();
    // The result tells whether the capture was restarted. Display 0 stands for the one already
    // being captured here, so the call succeeds with false and the stream stays.
    EXPECT_EQ(harness.run(lease.set_display(0)), false) << "the display it has";
    EXPECT_EQ(harness.newest_stream(), first_stream);

    const auto switched = harness.feeding_frames(harness.spawn(lease.set_display(2)));
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_TRUE(*switched) << "the capture restarted on display 2";
    EXPECT_EQ(harness.newest_stream()->filter().display_id, 2u);

    // Cleared so that back() below is an event of this dispatch and not of an earlier one.
    harness.platform.events->clear();
    ASSERT_TRUE(harness.backend->dispatch_input_for_session(4, service::GameStreamAbsolutePointer{0, 0}));
    ASSERT_FALSE(harness.platform.events->events().empty());
    // The first display is 320 wide and the second begins at its right edge, so the pointer's
    // origin (0, 0) on display 2 becomes x = 320 in global coordinates.
    EXPECT_EQ(harness.platform.events->events().back().location.x, 320) << "the pointer lands on display 2";
}

TEST_F(MacOsBackendTest, ASwitchWhoseStopFailsRestartsOnTheOldDisplayAndReportsTheFailure) {
    auto started = harness.start(4);
    ASSERT_TRUE(started);
    const auto capture_queue = harness.platform.dispatch->live_queues("com.kestrix.lumarisRemote.gamestream.capture");
    ASSERT_EQ(capture_queue.size(), 1u);
    // Work on a suspended queue does not run, so the old stream's stop cannot report its end and
    // the switch has to run into its deadlines.
    capture_queue[0]->suspend();
    // Starting the capture may have recorded a sleep of 10 s as well, hence a baseline instead of
    // a fixed count.
    const auto soft_waits = sleeps_of(10s);
    auto switching = harness.spawn(started->lease->set_display(2));
    ASSERT_TRUE(eventually([&] { return sleeps_of(10s) == soft_waits + 1; }));
    harness.platform.timers->advance(10s);
    // The stop waits in two stages, 10 s and then another 20 s, which add up to the 30 seconds in
    // the message. The second sleep begins only after the first has run out, so the timers cannot
    // be advanced by 30 s at once.
    ASSERT_TRUE(eventually([&] { return sleeps_of(20s) == 1; }));
    harness.platform.timers->advance(20s);

    // The switch does not return right after the failed stop: it first restarts on the old
    // display, and that start needs a frame too.
    const auto switched = harness.feeding_frames(std::move(switching));
    // Resumed only once the result is in, so that a late end of the stop cannot turn the timeout
    // into a success.
    capture_queue[0]->resume();
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message(),
              "capture failed: timed out after 30 seconds waiting for ScreenCaptureKit to stop");
    EXPECT_EQ(harness.newest_stream()->filter().display_id, 1u) << "the capture runs again on its own display";
    EXPECT_EQ(harness.run(started->lease->set_display(0)), false) << "and the lease still counts it as its display";
}

TEST_F(MacOsBackendTest, AFullVideoQueueDropsDeltaFramesUntilAKeyframeGetsThrough) {
    auto started = harness.start();
    ASSERT_TRUE(started);
    const auto stream = harness.newest_stream();
    // Settling the queues after each frame makes sure it has been queued or refused before the
    // next one is emitted. A failed ASSERT in here leaves only the lambda, not the test.
    const auto deliver = [&] {
        ASSERT_TRUE(stream->emit_frame());
        testing::settle_capture_queues(*harness.platform.dispatch);
    };
    // The first frame is queued already: the next one fits, the two after are refused.
    for (int i = 0; i < 3; ++i) deliver();
    const auto kept = harness.next(started->video_frames);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->is_keyframe);
    // The second of the two frames that fitted. The queue is now empty, so the next frame has
    // room.
    ASSERT_TRUE(harness.next(started->video_frames));
    deliver();
    const auto recovered = harness.next(started->video_frames);
    ASSERT_TRUE(recovered);
    EXPECT_TRUE(recovered->is_keyframe) << "the refused frame made the bridge send a keyframe next";
    // The request for a key frame was met by the previous frame, so the stream is back to delta
    // frames.
    deliver();
    const auto after = harness.next(started->video_frames);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->is_keyframe);
}

TEST_F(MacOsBackendTest, ACaptureThatFailsMidSessionIsRestartedWithBackOffAndThenGivenUp) {
    testing::LogCapture log;
    auto started = harness.start(5);
    ASSERT_TRUE(started);
    // Counts restarts by their log line, searching on from one character past each match. The log
    // capture is created before the start so that no line is missed.
    const auto restarts = [&] {
        const auto text = log.text();
        std::size_t count = 0;
        for (auto at = text.find("restarted in place after a native failure"); at != std::string::npos;
             at = text.find("restarted in place after a native failure", at + 1)) {
            ++count;
        }
        return count;
    };
    const platform::CaptureError failure{platform::kStreamErrorDomain, -3817, "the stream stopped"};
    // The first restart comes at once, the later ones after a pause that doubles from 500 ms to 4
    // s. The lengths all differ, so each pause can be recognised by a single recorded sleep.
    const std::optional<std::chrono::milliseconds> pauses[] = {std::nullopt, 500ms, 1000ms, 2000ms, 4000ms};
    for (std::size_t round = 0; round < std::size(pauses); ++round) {
        SCOPED_TRACE(round);
        // Kept so that the check at the end of the round can tell the replacement from the stream
        // that failed.
        const auto failing = harness.newest_stream();
        failing->fail(failure);
        if (const auto pause = pauses[round]) {
            ASSERT_TRUE(eventually([&] { return sleeps_of(*pause) == 1; }));
            harness.platform.timers->advance(*pause);
        }
        ASSERT_TRUE(eventually([&] {
            // The replacement may not exist yet at the first poll, so feeding is repeated until
            // the restart is logged. Without a frame it would not count as started.
            harness.feed_new_stream();
            return restarts() == round + 1;
        }));
        EXPECT_NE(harness.newest_stream(), failing);
    }
    EXPECT_TRUE(
        log.contains("macOS GameStream capture failed mid-session (-3817): the stream stopped; restarting in place"));
    // The sixth failure. The timers moved only by the pauses, so each failure came right after a
    // restart, and the five attempts are used up.
    harness.newest_stream()->fail(failure);
    EXPECT_TRUE(eventually([&] {
        return log.contains(
            "macOS GameStream capture keeps failing right after restarting (-3817): the stream stopped; giving up so "
            "the session can fall back");
    }));
    EXPECT_EQ(restarts(), std::size(pauses));
    // Giving up concerns this session only: the process-wide health is still good, and a later
    // start is not gated by it.
    EXPECT_EQ(process_capture_health().status().state, CaptureHealthState::Healthy);
}

TEST_F(MacOsBackendTest, AStopWhoseTerminalStateNeverComesFailsAfterThirtySeconds) {
    testing::LogCapture log;
    auto started = harness.start();
    ASSERT_TRUE(started);
    const auto capture_queue = harness.platform.dispatch->live_queues("com.kestrix.lumarisRemote.gamestream.capture");
    ASSERT_EQ(capture_queue.size(), 1u);
    // Holds back the callback that would end the stop, so both of its deadlines pass.
    capture_queue[0]->suspend();
    const auto soft_waits = sleeps_of(10s);
    auto stopping = harness.spawn(started->lease->stop());
    ASSERT_TRUE(eventually([&] { return sleeps_of(10s) == soft_waits + 1; }));
    harness.platform.timers->advance(10s);
    ASSERT_TRUE(eventually([&] { return sleeps_of(20s) == 1; }));
    EXPECT_TRUE(
        log.contains("ScreenCaptureKit stop exceeded its soft deadline; waiting for the late terminal callback"));
    // A short real wait shows that the soft deadline only logs; the stop is still pending and ends
    // with the second stage.
    EXPECT_EQ(stopping.wait_for(20ms), std::future_status::timeout);
    harness.platform.timers->advance(20s);
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(error_text(*stopping.get()),
              "capture failed: timed out after 30 seconds waiting for ScreenCaptureKit to stop");
    // Lets the held work run before the harness is torn down.
    capture_queue[0]->resume();
}

}  // namespace
}  // namespace lumaris::native
