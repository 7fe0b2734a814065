/*
 * Drives the C capture interface against simulated platform services and checks the error codes,
 * state changes, frames and audio blocks that come back. In the typical path a test creates a
 * capture, starts it, pushes samples through the simulated stream and reads what the callbacks
 * stored in the recorder. The capture-health breaker is shared by the whole process, so it is
 * healed before each test and again for each case that builds its own harness. Timeouts run on
 * timers that the tests advance by hand, which makes a ten-second limit testable at once. The
 * capture works on queues of its own, so results are waited for before they are read.
 */
#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>

#include "annex_b.hpp"
#include "h264_test_codec.hpp"
#include "support/capture_bridge_harness.hpp"
#include "support/log_capture.hpp"

namespace lumaris::native {
namespace {

using namespace std::chrono_literals;
using macos::CaptureHealthState;
using macos::process_capture_health;
using platform::CaptureError;
using platform::CaptureFault;
using platform::CaptureStep;
using platform::kStreamErrorDomain;
using testing::CaptureBridgeHarness;
using testing::CaptureRecorder;

class CaptureBridgeTest : public ::testing::Test {
protected:
    // Some tests leave the breaker Failed on purpose, and it outlives them. A failed ASSERT in
    // SetUp makes GoogleTest skip the test body, so no test runs on top of an inherited failure.
    void SetUp() override { ASSERT_TRUE(testing::heal_capture_health(*bridge.platform.timers)); }

    // Lets every timer that earlier frames armed fire, with nothing in flight.
    void let_frame_timers_expire() { bridge.platform.timers->advance(2s); }

    // Reduces the recorded states to their numbers, in the recorder's order, so that a whole
    // history can be compared with one vector such as {1, 2}.
    std::vector<std::int32_t> state_codes() const {
        std::vector<std::int32_t> codes;
        for (const auto& state : bridge.recorder.states()) codes.push_back(state.state);
        return codes;
    }

    // GoogleTest builds a new fixture for each test, so the capture handle, the recorder and
    // injected faults do not carry over. It is constructed before SetUp, which needs its timers.
    CaptureBridgeHarness bridge;
};

TEST_F(CaptureBridgeTest, ConfigurationsOutsideTheirRangesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(LumarisGameStreamCaptureConfig&)> change;
        std::int32_t expected;
    };
    // A structure of 32 bytes ends before the codec field, so the 9 stored there is ignored, while
    // 31 bytes is too short to accept. Width 7682 is even, so its refusal must come from the upper
    // bound; 7681 alone could also have failed for being odd.
    const Case cases[] = {
        {"without a codec field", [](auto& c) { c.struct_size = 32, c.codec = 9; }, 0},
        {"HEVC", [](auto& c) { c.codec = LUMARIS_GS_CODEC_HEVC; }, 0},
        {"too short", [](auto& c) { c.struct_size = 31; }, -21001},
        {"codec 3", [](auto& c) { c.codec = 3; }, -21001},
        {"width 7681", [](auto& c) { c.width = 7681; }, -21001},
        {"width 7682", [](auto& c) { c.width = 7682; }, -21001},
        {"odd height", [](auto& c) { c.height = 1081; }, -21001},
        {"fps 0", [](auto& c) { c.fps = 0; }, -21001},
        {"fps 241", [](auto& c) { c.fps = 241; }, -21001},
        {"bit rate 200001", [](auto& c) { c.bitrate_kbps = 200'001; }, -21001},
        {"key-frame interval 0", [](auto& c) { c.keyframe_interval = 0; }, -21001},
    };
    for (const auto& [name, change, expected] : cases) {
        SCOPED_TRACE(name);
        auto config = CaptureBridgeHarness::config();
        change(config);
        // Starts at a value that no case expects, so a create call that leaves the error unwritten
        // fails the comparison, even where 0 is expected.
        std::int32_t error = 1;
        auto* capture = lumaris_gs_capture_create(&config, &CaptureRecorder::on_frame, &CaptureRecorder::on_audio,
                                                  nullptr, &bridge.recorder, &error);
        EXPECT_EQ(error, expected);
        EXPECT_EQ(capture != nullptr, expected == 0);
        // An accepted configuration yields a handle that has to be destroyed here. An idle capture
        // may be destroyed without a stop.
        if (capture != nullptr) {
            EXPECT_EQ(lumaris_gs_capture_get_state(capture), LUMARIS_GS_CAPTURE_IDLE);
            EXPECT_EQ(lumaris_gs_capture_destroy(capture), 0);
        }
    }
    const auto config = CaptureBridgeHarness::config();
    std::int32_t error = 0;
    // The configuration is valid this time, so the refusal comes from the other arguments, the
    // frame callback being null.
    EXPECT_EQ(lumaris_gs_capture_create(&config, nullptr, &CaptureRecorder::on_audio, nullptr, nullptr, &error),
              nullptr);
    EXPECT_EQ(error, -21001);
    EXPECT_EQ(lumaris_gs_capture_create(nullptr, &CaptureRecorder::on_frame, &CaptureRecorder::on_audio, nullptr,
                                        nullptr, &error),
              nullptr);
}

TEST_F(CaptureBridgeTest, ANullHandleIsRefusedEverywhere) {
    const auto config = CaptureBridgeHarness::config();
    // The state query returns a state and not an error code, so a null handle reads as Failed. The
    // calls below report the bad argument as -21001.
    EXPECT_EQ(lumaris_gs_capture_get_state(nullptr), LUMARIS_GS_CAPTURE_FAILED);
    EXPECT_EQ(lumaris_gs_capture_start(nullptr), -21001);
    EXPECT_EQ(lumaris_gs_capture_stop(nullptr), -21001);
    EXPECT_EQ(lumaris_gs_capture_request_idr(nullptr, 1), -21001);
    EXPECT_EQ(lumaris_gs_capture_request_refresh(nullptr), -21001);
    EXPECT_EQ(lumaris_gs_capture_reconfigure(nullptr, &config), -21001);
    // The value 3 is accepted for a real handle in the transition timeout test, so only the null
    // handle can be the cause of this refusal.
    EXPECT_EQ(lumaris_gs_capture_mark_transition_timeout(nullptr, 3), -21001);
    EXPECT_EQ(lumaris_gs_capture_destroy(nullptr), -21001);
}

TEST_F(CaptureBridgeTest, DisplayDimensionsFollowMirroringAndRotation) {
    // Display 2 is turned by a quarter, so its 1280x800 is reported as 800x1280. Display 3 mirrors
    // display 2 and takes on that turned size instead of its own 640x480. The 180.3 degrees of
    // display 4 count as a half turn, which leaves width and height in place.
    bridge.platform.displays->set_displays({{.id = 1, .pixels = {1920, 1080}},
                                            {.id = 2, .pixels = {1280, 800}, .rotation = -90},
                                            {.id = 3, .pixels = {640, 480}, .mirrors = 2},
                                            {.id = 4, .pixels = {640, 480}, .rotation = 180.3},
                                            {.id = 5, .pixels = {640, 480}, .online = false}},
                                           1);
    struct Case {
        std::uint32_t display;
        std::int32_t result;
        std::uint32_t width;
        std::uint32_t height;
    };
    // Display 0 resolves to the main display, which is 1 here. Display 5 is offline and 77 is not
    // in the list, and both give -21004.
    for (const auto& [display, result, width, height] :
         {Case{0, 0, 1920, 1080}, Case{2, 0, 800, 1280}, Case{3, 0, 800, 1280}, Case{4, 0, 640, 480},
          Case{5, -21004, 0, 0}, Case{77, -21004, 0, 0}}) {
        SCOPED_TRACE(display);
        // Because both start at zero, a refused lookup reads as 0x0 whether the call clears the
        // outputs or leaves them untouched.
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        EXPECT_EQ(lumaris_gs_capture_current_display_dimensions(display, &w, &h), result);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
    }
    std::uint32_t w = 0;
    // Both output pointers are required: display 0 resolved above, yet a null height turns the
    // call into an argument error.
    EXPECT_EQ(lumaris_gs_capture_current_display_dimensions(0, &w, nullptr), -21001);
}

// libx265 is there, but it does not keep a hardware encoder's pace: HEVC counts as unsupported.
TEST_F(CaptureBridgeTest, HardwareCodecsComeFromTheEncoderList) {
    EXPECT_EQ(lumaris_gs_capture_codec_is_hardware_supported(LUMARIS_GS_CODEC_H264), 1);
    EXPECT_EQ(lumaris_gs_capture_codec_is_hardware_supported(LUMARIS_GS_CODEC_HEVC), 0);
    // An unknown codec is answered with 0, like an unsupported one. The result is a yes or no and
    // carries no error code.
    EXPECT_EQ(lumaris_gs_capture_codec_is_hardware_supported(3), 0);
    // A failed query of the encoder list counts as no support. H.264 gave 1 above and now gives 0,
    // and the -12902 itself is not passed on.
    bridge.platform.compression->fail_encoder_list(-12902);
    EXPECT_EQ(lumaris_gs_capture_codec_is_hardware_supported(LUMARIS_GS_CODEC_H264), 0);
}

TEST_F(CaptureBridgeTest, TheEncodersNameIsThePlatforms) {
    char name[16] = "x";
    EXPECT_EQ(lumaris_gs_capture_codec_encoder_name(LUMARIS_GS_CODEC_H264, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "libx264");
    // Five bytes hold four characters and the terminator, so "libx264" is cut to "libx". A name
    // that does not fit is shortened and the call still succeeds.
    EXPECT_EQ(lumaris_gs_capture_codec_encoder_name(LUMARIS_GS_CODEC_H264, name, 5), 0);
    EXPECT_STREQ(name, "libx");
    // A missing or empty buffer is the caller's mistake and gives -21001. A codec without a
    // hardware encoder to name gives -21011, and that includes the unknown codec 3.
    EXPECT_EQ(lumaris_gs_capture_codec_encoder_name(LUMARIS_GS_CODEC_H264, nullptr, 8), -21001);
    EXPECT_EQ(lumaris_gs_capture_codec_encoder_name(LUMARIS_GS_CODEC_H264, name, 0), -21001);
    EXPECT_EQ(lumaris_gs_capture_codec_encoder_name(LUMARIS_GS_CODEC_HEVC, name, sizeof(name)), -21011);
    EXPECT_EQ(lumaris_gs_capture_codec_encoder_name(3, name, sizeof(name)), -21011);
    bridge.platform.compression->hide_encoder(platform::VideoCodecType::H264);
    EXPECT_EQ(lumaris_gs_capture_codec_encoder_name(LUMARIS_GS_CODEC_H264, name, sizeof(name)), -21011);
}

TEST_F(CaptureBridgeTest, TheFirstFrameCompletesTheStartAndDecodes) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_EQ(lumaris_gs_capture_start(bridge.capture), 0);
    ASSERT_EQ(lumaris_gs_capture_start(bridge.capture), 0) << "a second start joins the first";
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_STARTING));
    const auto stream = bridge.running_stream();
    ASSERT_TRUE(stream);
    // A running stream does not complete the start. Until the first encoded frame arrives, the
    // state stays Starting and the breaker keeps the transition open.
    EXPECT_EQ(lumaris_gs_capture_get_state(bridge.capture), LUMARIS_GS_CAPTURE_STARTING);
    EXPECT_TRUE(process_capture_health().status().transition_in_flight);
    const auto& configuration = stream->configuration();
    EXPECT_EQ(configuration.width, CaptureBridgeHarness::kWidth);
    EXPECT_EQ(configuration.pixel_format, platform::kPixelFormatNV12FullRange);
    EXPECT_EQ(configuration.queue_depth, 2u);
    EXPECT_TRUE(configuration.captures_audio);
    EXPECT_FALSE(configuration.shows_cursor);

    // The first frame ends the start and has to be a keyframe. The second shows that later frames
    // are not keyframes unless something asks for one.
    ASSERT_TRUE(bridge.deliver_frame());
    ASSERT_TRUE(bridge.deliver_frame());
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_RUNNING));
    // The second start call added no state of its own: the history holds Starting and Running,
    // once each. The single content query below confirms that only one start was carried out.
    EXPECT_EQ(state_codes(), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(bridge.recorder.states()[1].message, "ScreenCaptureKit delivered its first encoded frame");
    EXPECT_FALSE(process_capture_health().status().transition_in_flight);
    EXPECT_EQ(bridge.platform.screen_capture->calls(CaptureStep::ShareableContent), 1u);

    const auto frames = bridge.recorder.frames();
    ASSERT_EQ(frames.size(), 2u);
    // One decoder takes both frames in order, because the second is not a keyframe and needs the
    // first as its reference.
    service::testing_support::H264TestDecoder decoder;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& record = frames[i].record;
        EXPECT_EQ(record.struct_size, 80u);
        EXPECT_EQ(record.codec, 1u);
        EXPECT_EQ(record.format, 1u);
        EXPECT_EQ(record.width, CaptureBridgeHarness::kWidth);
        EXPECT_EQ(record.height, CaptureBridgeHarness::kHeight);
        // Sequence numbers begin at 1, so the frame at index 0 carries 1 and the frame at index 1
        // carries 2.
        EXPECT_EQ(record.sequence, i + 1);
        EXPECT_EQ(record.is_keyframe, i == 0 ? 1u : 0u);
        EXPECT_EQ(record.recovery_epoch, 0u);
        const auto units = platform::split_annex_b(frames[i].bytes);
        ASSERT_FALSE(units.empty());
        // In H.264, NAL unit type 7 is the sequence parameter set. A decoder needs it before the
        // picture data, so it has to come first in a keyframe.
        const bool leads_with_sps = platform::nal_unit_type(units[0], false) == 7;
        EXPECT_EQ(leads_with_sps, i == 0) << "parameter sets travel with keyframes only";
        const auto picture = decoder.decode(frames[i].bytes);
        ASSERT_TRUE(picture) << "frame " << i << " does not decode";
        EXPECT_EQ(picture->width, static_cast<int>(CaptureBridgeHarness::kWidth));
    }
}

TEST_F(CaptureBridgeTest, HevcKeyframesCarryTheirVideoSequenceAndPictureParameterSets) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config(LUMARIS_GS_CODEC_HEVC)), 0);
    ASSERT_TRUE(bridge.start_running());
    ASSERT_TRUE(bridge.deliver_frame());
    const auto frames = bridge.recorder.frames();
    // Reaching Running already took one encoded frame, the keyframe at index 0. The frame
    // delivered above is the one at index 1.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].record.codec, 2u);
    const auto units = platform::split_annex_b(frames[0].bytes);
    ASSERT_GE(units.size(), 4u);
    // The first byte of an HEVC NAL unit holds its type shifted left by one bit. 0x40, 0x42 and
    // 0x44 are therefore types 32, 33 and 34: the video, sequence and picture parameter sets, in
    // the order a decoder needs them. The fourth unit required above leaves room for picture data.
    EXPECT_EQ(units[0][0], 0x40);
    EXPECT_EQ(units[1][0], 0x42);
    EXPECT_EQ(units[2][0], 0x44);
    // The frame opens with the four-byte form of the Annex B start code, followed directly by the
    // first byte of the video parameter set.
    EXPECT_EQ((std::vector<std::uint8_t>(frames[0].bytes.begin(), frames[0].bytes.begin() + 5)),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0x40}));
    EXPECT_EQ(frames[1].record.is_keyframe, 0u);
    EXPECT_NE(platform::nal_unit_type(platform::split_annex_b(frames[1].bytes)[0], true), 32);
    service::testing_support::H264TestDecoder decoder(true);
    for (const auto& frame : frames) EXPECT_TRUE(decoder.decode(frame.bytes));
}

TEST_F(CaptureBridgeTest, StoppingABridgeThatNeverStartedTouchesNoStream) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_EQ(lumaris_gs_capture_stop(bridge.capture), 0);
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_STOPPED));
    const auto states = bridge.recorder.states();
    // Even with no stream to shut down, the stop passes through Stopping and Stopped, so a caller
    // that waits for the terminal state gets it.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].state, LUMARIS_GS_CAPTURE_STOPPING);
    EXPECT_EQ(states[0].message, "Stopping ScreenCaptureKit capture");
    EXPECT_EQ(states[1].message, "Screen capture stopped");
    EXPECT_TRUE(bridge.platform.screen_capture->streams().empty());
    EXPECT_EQ(lumaris_gs_capture_start(bridge.capture), -21002) << "a bridge runs once";
}

TEST_F(CaptureBridgeTest, AStartWhileTheBreakerRefusesFailsAsCoolingDown) {
    auto& health = process_capture_health();
    // Trips the breaker directly, before a capture exists, so the refusal below cannot come from
    // anything the capture did itself.
    health.report_failure(0, macos::capture_failure::kVideoToolbox, false);
    ASSERT_EQ(health.status().state, CaptureHealthState::Failed);
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    // The call reports only that the start was accepted. The breaker's refusal arrives afterwards
    // as a Failed state, so callers have to watch the state as well as this result.
    EXPECT_EQ(lumaris_gs_capture_start(bridge.capture), 0);
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_FAILED));
    const auto last = *bridge.recorder.last_state();
    EXPECT_EQ(last.code, -21013);
    EXPECT_EQ(last.message, "ScreenCaptureKit is cooling down after a native timeout");
    // The refusal comes before the first system call: not even the shareable content was asked
    // for.
    EXPECT_EQ(bridge.platform.screen_capture->calls(CaptureStep::ShareableContent), 0u);
}

TEST_F(CaptureBridgeTest, AStartWaitsForTheStopOfTheCaptureItReplaces) {
    auto& health = process_capture_health();
    // Stands for the stop of another capture that is still under way. A token other than zero
    // means the breaker granted it, and the breaker stays occupied until the token is handed back
    // below.
    const auto stop_of_the_old_capture = health.begin_stop(0);
    ASSERT_NE(stop_of_the_old_capture, 0u);
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_EQ(lumaris_gs_capture_start(bridge.capture), 0);
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_STARTING));
    // This is real time, not timer time. It gives the capture's queues a chance to fail or to go
    // ahead too early before the checks look.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lumaris_gs_capture_get_state(bridge.capture), LUMARIS_GS_CAPTURE_STARTING) << "neither failed nor begun";
    EXPECT_EQ(bridge.platform.screen_capture->calls(CaptureStep::ShareableContent), 0u);

    // Handing the token back is enough to let the waiting start go on, with no second start call.
    // The frame can be delivered only once that start has brought up a stream.
    health.finish_transition(stop_of_the_old_capture);
    ASSERT_TRUE(bridge.deliver_frame());
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_RUNNING));
}

TEST_F(CaptureBridgeTest, StartFailuresEndInTheFailedStateWithTheirCodeAndText) {
    struct Case {
        const char* name;
        std::function<void(testing::RecordingPlatform&, LumarisGameStreamCaptureConfig&)> arrange;
        std::int32_t code;
        std::string message;
        CaptureHealthState health;
    };
    // The last case captures this error by reference, so it has to be declared before the table
    // and live as long as it.
    const CaptureError window_server{kStreamErrorDomain, -3805, "WindowServer is gone"};
    // The last column tells the failures apart. Refused content, a missing display, a failed
    // encoder or a refused output fail this capture only, and the breaker stays Healthy. Losing
    // the WindowServer (-3805) also trips the breaker, which then holds back later starts.
    const Case cases[] = {
        {"content refused",
         [](auto& p, auto&) {
             p.screen_capture->inject(CaptureStep::ShareableContent,
                                      CaptureFault::fail({kStreamErrorDomain, -3801, "not allowed"}));
         },
         -3801, "not allowed", CaptureHealthState::Healthy},
        {"no display", [](auto& p, auto&) { p.displays->set_displays({}, 0); }, -21004, "No display is available",
         CaptureHealthState::Healthy},
        {"unknown display", [](auto&, auto& c) { c.display_id = 99; }, -21004, "The requested display is unavailable",
         CaptureHealthState::Healthy},
        {"encoder", [](auto& p, auto&) { p.compression->fail_next_create(-12915); }, -12915,
         "VideoToolbox encoder creation failed (-12915)", CaptureHealthState::Healthy},
        {"screen output",
         [](auto& p, auto&) {
             // The injected error has code 0 and no text, which would tell a caller nothing. The
             // capture is expected to report -21005 and a sentence of its own, whereas the refused
             // content above keeps the system's code and text.
             p.screen_capture->inject(CaptureStep::AddScreenOutput, CaptureFault::fail({kStreamErrorDomain, 0, ""}));
         },
         -21005, "Adding ScreenCaptureKit output failed", CaptureHealthState::Healthy},
        {"WindowServer at start",
         [&](auto& p, auto&) { p.screen_capture->inject(CaptureStep::StartStream, CaptureFault::fail(window_server)); },
         -3805, "WindowServer is gone", CaptureHealthState::Failed},
    };
    for (const auto& [name, arrange, code, message, health] : cases) {
        SCOPED_TRACE(name);
        // Faults and the capture handle belong to one harness, so each case gets a fresh one. The
        // breaker is still the shared one and may be Failed from the case before, hence the
        // healing with this harness's timers.
        CaptureBridgeHarness harness;
        ASSERT_TRUE(testing::heal_capture_health(*harness.platform.timers));
        auto config = CaptureBridgeHarness::config();
        // Has to run before create and start: it may change the configuration that create reads,
        // and it plants faults in steps that the start goes through.
        arrange(harness.platform, config);
        ASSERT_EQ(harness.create(config), 0);
        ASSERT_EQ(lumaris_gs_capture_start(harness.capture), 0);
        ASSERT_TRUE(harness.recorder.wait_for_state(LUMARIS_GS_CAPTURE_FAILED));
        EXPECT_EQ(harness.recorder.last_state()->code, code);
        EXPECT_EQ(harness.recorder.last_state()->message, message);
        // The Failed state can reach the recorder before the token is back with the breaker, so
        // this is polled. A token that was kept would block the next start of any capture in the
        // process.
        EXPECT_TRUE(testing::eventually([&] { return !process_capture_health().status().transition_in_flight; }))
            << "the start token is handed back";
        EXPECT_EQ(process_capture_health().status().state, health);
        if (health == CaptureHealthState::Failed) {
            EXPECT_EQ(process_capture_health().status().reason, 2);
        }
    }
}

TEST_F(CaptureBridgeTest, MissingSystemAudioLeavesTheCaptureVideoOnly) {
    // Set up before the start, because the line checked at the end is written while the outputs
    // are being added.
    testing::LogCapture log;
    bridge.platform.screen_capture->inject(CaptureStep::AddAudioOutput,
                                           CaptureFault::fail({kStreamErrorDomain, -3802, "no audio device"}));
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    // The start still reaches Running. A refused audio output costs only the sound, while a
    // refused screen output ends the start.
    ASSERT_TRUE(bridge.start_running());
    EXPECT_FALSE(bridge.running_stream()->has_output(platform::StreamOutputType::Audio));
    EXPECT_TRUE(
        log.contains("GameStream system audio is unavailable; continuing video-only (code=-3802): no audio device"));
}

TEST_F(CaptureBridgeTest, ARefusedStopIsRetriedWithAGrowingPause) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    // Otherwise a timer from the first frame could still be pending, and next_due below would
    // report that one instead of the retry.
    let_frame_timers_expire();
    auto& health = process_capture_health();
    // As long as this token is held, the breaker refuses to let the capture begin its stop.
    const auto foreign = health.begin_start();
    ASSERT_NE(foreign, 0u) << "another capture holds the breaker";

    auto& timers = *bridge.platform.timers;
    ASSERT_EQ(timers.pending(), 0u);
    ASSERT_EQ(lumaris_gs_capture_stop(bridge.capture), 0);
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_STOPPED)) << "the terminal state does not wait";
    // The pause doubles from 100 ms to 1600 ms. The next doubling would give 3200 ms but is capped
    // at 2000 ms, and the repeated last entry shows that it stays there. Each new timer has to be
    // waited for, since it is armed only after the previous attempt was refused; advancing too
    // early would miss it.
    for (const auto pause : {100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms}) {
        ASSERT_TRUE(timers.wait_for_pending(1));
        EXPECT_EQ(timers.next_due(), std::chrono::nanoseconds(pause));
        timers.advance(pause);
    }
    // Over the 7.1 seconds of refused attempts the stream was not touched, although the caller has
    // long seen Stopped.
    EXPECT_EQ(bridge.platform.screen_capture->calls(CaptureStep::StopStream), 0u);
    health.finish_transition(foreign);
    // Freeing the breaker does not trigger the stop by itself. The retry already armed has to fire
    // first, and its pause is the full 2 seconds.
    ASSERT_TRUE(timers.wait_for_pending(1));
    timers.advance(2s);
    ASSERT_TRUE(
        testing::eventually([&] { return bridge.platform.screen_capture->calls(CaptureStep::StopStream) == 1; }));
    ASSERT_TRUE(testing::eventually([&] { return !health.status().transition_in_flight; }));
    EXPECT_EQ(health.status().state, CaptureHealthState::Healthy);
}

TEST_F(CaptureBridgeTest, AStopThatHangsIsReportedAfterTenSecondsAndFinishedWhenItCompletes) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    let_frame_timers_expire();
    // The call to stop the stream is made but does not complete until release_hung, so the stop
    // keeps its transition open in the meantime.
    bridge.platform.screen_capture->inject(CaptureStep::StopStream, CaptureFault::hang());
    ASSERT_EQ(lumaris_gs_capture_stop(bridge.capture), 0);
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_STOPPED));
    auto& timers = *bridge.platform.timers;
    auto& health = process_capture_health();
    // The watchdog has to be armed and the stop call under way before time moves, or the 10
    // seconds would not be measured from the right point.
    ASSERT_TRUE(timers.wait_for_pending(1));
    ASSERT_TRUE(
        testing::eventually([&] { return bridge.platform.screen_capture->calls(CaptureStep::StopStream) == 1; }));

    // After 9.999 seconds the breaker is still Healthy, and the last millisecond trips it. The
    // limit is thus exactly 10 seconds.
    timers.advance(10s - 1ms);
    EXPECT_EQ(health.status().state, CaptureHealthState::Healthy);
    timers.advance(1ms);
    auto status = health.status();
    EXPECT_EQ(status.state, CaptureHealthState::Failed);
    EXPECT_EQ(status.reason, 4);
    // The transition stays on record, marked as orphaned, because the hung call may still
    // complete. The breaker is not free again until it does.
    EXPECT_TRUE(status.orphaned_transition);

    bridge.platform.screen_capture->release_hung();
    ASSERT_TRUE(testing::eventually([&] { return !health.status().transition_in_flight; }))
        << "the late completion still finishes the stop";
    EXPECT_FALSE(health.status().orphaned_transition);
}

TEST_F(CaptureBridgeTest, AnEncoderOutputLaterThanHalfASecondFailsTheCaptureAndTheBreaker) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    let_frame_timers_expire();
    auto& timers = *bridge.platform.timers;
    // The encoder accepts the next frame but its output is held back, so the only thing that can
    // end the wait is the timeout.
    bridge.platform.compression->hold_outputs();
    ASSERT_TRUE(bridge.running_stream()->emit_frame());
    // This one frame leaves two timers pending. The earlier of them is the limit on the encoder's
    // output, so advancing by 500 ms reaches that limit and not the later one.
    ASSERT_TRUE(timers.wait_for_pending(2)) << "the encoder waits for its output";
    EXPECT_EQ(timers.next_due(), std::chrono::nanoseconds(500ms));
    timers.advance(500ms);
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_FAILED));
    EXPECT_EQ(bridge.recorder.last_state()->code, -20008);
    EXPECT_EQ(bridge.recorder.last_state()->message, "VideoToolbox encode failed (-20008)");
    const auto status = process_capture_health().status();
    EXPECT_EQ(status.state, CaptureHealthState::Failed);
    EXPECT_EQ(status.reason, 6);
    // The output is let go only after the failure. The count stays at 1, the frame that completed
    // the start.
    bridge.platform.compression->release_outputs();
    EXPECT_EQ(bridge.recorder.frames().size(), 1u) << "the late output reaches no one";
}

TEST_F(CaptureBridgeTest, AnEncoderQueueThatDoesNotAnswerInOneAndAHalfSecondsFailsTheCapture) {
    struct Case {
        const char* name;
        bool reconfigure;
        std::string message;
    };
    for (const auto& [name, reconfigure, message] :
         {Case{"a frame", false, "VideoToolbox encoder queue timed out"},
          Case{"a reconfiguration", true, "VideoToolbox reconfiguration timed out"}}) {
        SCOPED_TRACE(name);
        CaptureBridgeHarness harness;
        ASSERT_TRUE(testing::heal_capture_health(*harness.platform.timers));
        ASSERT_EQ(harness.create(CaptureBridgeHarness::config()), 0);
        ASSERT_TRUE(harness.start_running());
        // As in let_frame_timers_expire: clears the timers left by the first frame, so the wait
        // for a pending timer below sees the one armed on the suspended queue's behalf.
        harness.platform.timers->advance(2s);
        // The queue is found by its label, so this string has to match the one the capture uses.
        // Exactly one live queue is expected, or suspending the first might stall the wrong one.
        const auto encoder_queue =
            harness.platform.dispatch->live_queues("com.kestrix.lumarisRemote.gamestream.video.encoder");
        ASSERT_EQ(encoder_queue.size(), 1u);
        // A suspended queue still accepts work but does not run it, which makes the encoder look
        // stuck without any call failing.
        encoder_queue[0]->suspend();
        auto config = CaptureBridgeHarness::config();
        config.fps = 30;
        std::future<std::int32_t> reconfigured;
        if (reconfigure) {
            // The reconfiguration blocks its caller until the queue answers or the limit passes.
            // It runs on another thread so that this one is free to advance the timers; called
            // from here it would not return.
            reconfigured = std::async(std::launch::async,
                                      [&] { return lumaris_gs_capture_reconfigure(harness.capture, &config); });
        } else {
            ASSERT_TRUE(harness.running_stream()->emit_frame());
        }
        ASSERT_TRUE(harness.platform.timers->wait_for_pending(1));
        harness.platform.timers->advance(1500ms);
        if (reconfigure) {
            // The waiting caller gets the same -21014 that the Failed state reports, so both ways
            // of learning about the timeout agree.
            EXPECT_EQ(reconfigured.get(), -21014);
        }
        ASSERT_TRUE(harness.recorder.wait_for_state(LUMARIS_GS_CAPTURE_FAILED));
        EXPECT_EQ(harness.recorder.last_state()->code, -21014);
        EXPECT_EQ(harness.recorder.last_state()->message, message);
        EXPECT_EQ(process_capture_health().status().reason, 6);
        // Lets the held work run before the harness goes out of scope, so that teardown does not
        // meet a suspended queue.
        encoder_queue[0]->resume();
    }
}

TEST_F(CaptureBridgeTest, UnusableSamplesAreCountedAndReportedWithTheNextFrame) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    const auto stream = bridge.running_stream();
    // Three losses of different kinds follow: an image with an odd number of rows, a blank sample,
    // and a frame that the encoder itself drops. NV12 stores its colour at half the height, so
    // 1081 rows cannot be split evenly.
    platform::ScreenSample odd;
    odd.image = std::make_shared<const platform::PixelBuffer>(platform::PixelBuffer::nv12(1920, 1081));
    odd.presentation_time = platform::MediaTime::from_ns(1);
    // Copies the timestamp but replaces the image with one of a usable size, so only the blank
    // status can make this sample unusable.
    platform::ScreenSample blank = odd;
    blank.image = std::make_shared<const platform::PixelBuffer>(platform::PixelBuffer::nv12(320, 240));
    blank.frame_status = platform::frame_status::kBlank;
    ASSERT_TRUE(stream->deliver(odd, platform::StreamOutputType::Screen));
    ASSERT_TRUE(stream->deliver(blank, platform::StreamOutputType::Screen));
    bridge.platform.compression->drop_next_frames(1);
    ASSERT_TRUE(stream->emit_frame());
    // The loss inside the encoder is counted on the capture's queues. Without this pause the next
    // frame could be sent out before the count has reached 3.
    testing::settle_capture_queues(*bridge.platform.dispatch);
    ASSERT_TRUE(bridge.deliver_frame());
    const auto frames = bridge.recorder.frames();
    EXPECT_EQ(frames.back().record.dropped_since_last_frame, 3u);
    // Lost samples use up no sequence number: the start's frame was 1 and this one is 2. The gap
    // shows only in the dropped count.
    EXPECT_EQ(frames.back().record.sequence, 2u);
    EXPECT_EQ(lumaris_gs_capture_get_state(bridge.capture), LUMARIS_GS_CAPTURE_RUNNING);
}

TEST_F(CaptureBridgeTest, VideoRangeFramesAreEncodedAndBgraFramesFailTheCapture) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    const auto stream = bridge.running_stream();
    platform::ScreenSample sample;
    sample.presentation_time = platform::MediaTime::from_ns(2'000'000);
    sample.image = std::make_shared<const platform::PixelBuffer>(platform::PixelBuffer::nv12(
        CaptureBridgeHarness::kWidth, CaptureBridgeHarness::kHeight, platform::kPixelFormatNV12VideoRange));
    ASSERT_TRUE(stream->deliver(sample, platform::StreamOutputType::Screen));
    ASSERT_TRUE(bridge.recorder.wait_for_frames(2));
    // Frame times are passed on in microseconds, so 2'000'000 ns becomes 2000.
    EXPECT_EQ(bridge.recorder.frames()[1].record.timestamp_us, 2000u);

    // The size is unchanged, so the pixel format is the only reason for the failure. Unlike the
    // unusable samples of the test above, a wrong format is not counted and skipped but ends the
    // capture.
    sample.image = std::make_shared<const platform::PixelBuffer>(
        platform::PixelBuffer::bgra(CaptureBridgeHarness::kWidth, CaptureBridgeHarness::kHeight));
    ASSERT_TRUE(stream->deliver(sample, platform::StreamOutputType::Screen));
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_FAILED));
    EXPECT_EQ(bridge.recorder.last_state()->code, -21005);
    EXPECT_EQ(bridge.recorder.last_state()->message, "ScreenCaptureKit returned a non-NV12 frame");
}

TEST_F(CaptureBridgeTest, ADisplayOfANewSizeGetsANewEncoderAndAKeyframe) {
    testing::LogCapture log;
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    ASSERT_TRUE(bridge.deliver_frame());
    // The display list changes before the sample arrives, so the size the system reports and the
    // size of the image agree on 160x120.
    bridge.platform.displays->set_displays({{.id = 1, .bounds = {0, 0, 160, 120}, .pixels = {160, 120}}}, 1);
    platform::ScreenSample resized;
    resized.presentation_time = platform::MediaTime::from_ns(1);
    resized.image = std::make_shared<const platform::PixelBuffer>(platform::PixelBuffer::nv12(160, 120));
    ASSERT_TRUE(bridge.running_stream()->deliver(resized, platform::StreamOutputType::Screen));
    ASSERT_TRUE(bridge.recorder.wait_for_frames(3));
    // Index 2 is the resized frame: the start produced index 0 and the frame delivered before the
    // change index 1.
    const auto frame = bridge.recorder.frames()[2];
    EXPECT_EQ(frame.record.width, 160u);
    EXPECT_EQ(frame.record.height, 120u);
    // A new encoder has no earlier picture to refer to, so its first frame has to stand on its
    // own.
    EXPECT_EQ(frame.record.is_keyframe, 1u);
    EXPECT_EQ(bridge.platform.compression->sessions_created(), 2u);
    EXPECT_TRUE(
        log.contains("GameStream capture size changed to 160x120 (configured 320x240); re-creating the encoder"));
    // This decoder has seen none of the earlier frames. That it can decode this one shows that the
    // keyframe brings the parameter sets for the new size along.
    service::testing_support::H264TestDecoder decoder;
    const auto picture = decoder.decode(frame.bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 160);
}

TEST_F(CaptureBridgeTest, RecoveryEpochsMustGrowAndAreAnsweredByAKeyframe) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    EXPECT_EQ(lumaris_gs_capture_request_idr(bridge.capture, 5), -21002) << "not capturing yet";
    EXPECT_EQ(lumaris_gs_capture_request_refresh(bridge.capture), -21002);
    ASSERT_TRUE(bridge.start_running());
    // Zero is what a frame carries when it answers no recovery request, so it cannot be asked for
    // as an epoch.
    EXPECT_EQ(lumaris_gs_capture_request_idr(bridge.capture, 0), -21001);
    EXPECT_EQ(lumaris_gs_capture_request_idr(bridge.capture, 5), 0);
    // Repeating the epoch still waiting for its keyframe is allowed, so a caller may resend a
    // request. Going back to 4 is refused.
    EXPECT_EQ(lumaris_gs_capture_request_idr(bridge.capture, 5), 0);
    EXPECT_EQ(lumaris_gs_capture_request_idr(bridge.capture, 4), -21001);
    ASSERT_TRUE(bridge.deliver_frame());
    ASSERT_TRUE(bridge.deliver_frame());
    const auto frames = bridge.recorder.frames();
    // The two requests for epoch 5 lead to one keyframe. It carries the 5, and the frame after it
    // is an ordinary one with epoch 0 again.
    EXPECT_EQ(frames[1].record.is_keyframe, 1u);
    EXPECT_EQ(frames[1].record.recovery_epoch, 5u);
    EXPECT_EQ(frames[2].record.is_keyframe, 0u);
    EXPECT_EQ(frames[2].record.recovery_epoch, 0u);
    EXPECT_EQ(lumaris_gs_capture_request_idr(bridge.capture, 5), -21001) << "already answered";
    // A refresh also forces a keyframe but belongs to no epoch, so the frame at index 3 carries 0.
    EXPECT_EQ(lumaris_gs_capture_request_refresh(bridge.capture), 0);
    ASSERT_TRUE(bridge.deliver_frame());
    EXPECT_EQ(bridge.recorder.frames()[3].record.is_keyframe, 1u);
    EXPECT_EQ(bridge.recorder.frames()[3].record.recovery_epoch, 0u);
}

TEST_F(CaptureBridgeTest, ReconfigurationChangesOnlyRatesAndNeverFromTheBridgesOwnQueues) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    auto config = CaptureBridgeHarness::config();
    EXPECT_EQ(lumaris_gs_capture_reconfigure(bridge.capture, &config), -21002) << "not running";
    ASSERT_TRUE(bridge.start_running());
    config.width = 640;
    EXPECT_EQ(lumaris_gs_capture_reconfigure(bridge.capture, &config), -21003);
    // Goes back to the settings the capture runs with before each change, so a refusal can be put
    // down to the one field altered next. Size and cursor are fixed once the capture exists, and
    // changing them gives -21003 even where the new value is valid in itself.
    config = CaptureBridgeHarness::config();
    config.shows_cursor = 1;
    EXPECT_EQ(lumaris_gs_capture_reconfigure(bridge.capture, &config), -21003);
    config = CaptureBridgeHarness::config();
    config.bitrate_kbps = 20'000;
    EXPECT_EQ(lumaris_gs_capture_reconfigure(bridge.capture, &config), 0);
    const auto properties = bridge.platform.compression->newest_session_properties();
    // The interface takes kilobits per second and the encoder property bits per second, so 20'000
    // becomes 20'000'000.
    EXPECT_EQ(std::get<std::int32_t>(properties.at(platform::CompressionProperty::AverageBitRate)), 20'000'000);
    EXPECT_EQ(std::get<platform::DataRateLimit>(properties.at(platform::CompressionProperty::DataRateLimits)),
              (platform::DataRateLimit{200'000, 1.0 / 60}));

    std::promise<std::int32_t> from_queue;
    // The frame hook runs on one of the capture's own queues. A reconfiguration waits for the
    // encoder queue and could end up waiting for itself there, so it is refused at once with
    // -21009, although the same configuration was accepted above.
    bridge.recorder.set_frame_hook([&] {
        bridge.recorder.set_frame_hook(nullptr);
        from_queue.set_value(lumaris_gs_capture_reconfigure(bridge.capture, &config));
    });
    ASSERT_TRUE(bridge.deliver_frame());
    EXPECT_EQ(from_queue.get_future().get(), -21009);
}

TEST_F(CaptureBridgeTest, DestructionWaitsForATerminalStateAndSilencesTheCallbacks) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    EXPECT_EQ(lumaris_gs_capture_destroy(bridge.capture), -21002);
    EXPECT_EQ(lumaris_gs_capture_get_state(bridge.capture), LUMARIS_GS_CAPTURE_RUNNING) << "the handle stays usable";
    // Keeps the stream alive past the destruction of the capture, so that it can still send events
    // afterwards.
    const auto stream = bridge.running_stream();
    ASSERT_EQ(lumaris_gs_capture_stop(bridge.capture), 0);
    ASSERT_TRUE(bridge.recorder.wait_for_state(LUMARIS_GS_CAPTURE_STOPPED));
    ASSERT_EQ(lumaris_gs_capture_destroy(bridge.capture), 0);
    // The handle is no longer valid after a successful destroy, so it is cleared before anything
    // else can use it.
    bridge.capture = nullptr;
    // Counted after the destroy, so the regular Stopping and Stopped states are included and only
    // states caused by the late events would raise it.
    const auto states = bridge.recorder.states().size();
    stream->fail({kStreamErrorDomain, -3805, "late"});
    stream->deliver(platform::ScreenSample{}, platform::StreamOutputType::Screen);
    // Real time for a callback that was wrongly queued to arrive; without it the count could be
    // compared too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bridge.recorder.states().size(), states);
}

TEST_F(CaptureBridgeTest, AStreamTheSystemStopsFailsTheCapture) {
    struct Case {
        CaptureError error;
        std::int32_t code;
        std::string message;
        CaptureHealthState health;
    };
    // An interrupted connection (-3811) trips the breaker and keeps the system's text. The second
    // error, -3817, leaves the breaker Healthy, and its empty text is replaced by a sentence of
    // the capture's own.
    for (const auto& [error, code, message, health] : {Case{{kStreamErrorDomain, -3811, "connection interrupted"},
                                                            -3811,
                                                            "connection interrupted",
                                                            CaptureHealthState::Failed},
                                                       Case{{kStreamErrorDomain, -3817, ""},
                                                            -3817,
                                                            "ScreenCaptureKit stopped unexpectedly",
                                                            CaptureHealthState::Healthy}}) {
        SCOPED_TRACE(code);
        CaptureBridgeHarness harness;
        ASSERT_TRUE(testing::heal_capture_health(*harness.platform.timers));
        ASSERT_EQ(harness.create(CaptureBridgeHarness::config()), 0);
        ASSERT_TRUE(harness.start_running());
        harness.running_stream()->fail(error);
        ASSERT_TRUE(harness.recorder.wait_for_state(LUMARIS_GS_CAPTURE_FAILED));
        EXPECT_EQ(harness.recorder.last_state()->code, code);
        EXPECT_EQ(harness.recorder.last_state()->message, message);
        const auto status = process_capture_health().status();
        EXPECT_EQ(status.state, health);
        if (health == CaptureHealthState::Failed) {
            EXPECT_EQ(status.reason, 5);
        }
    }
}

TEST_F(CaptureBridgeTest, TransitionTimeoutsAreReportedForTheTokenInFlight) {
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    // The value 2 is refused as an argument, whatever the capture is doing. The value 3 is
    // allowed, but before the start there is no transition it could apply to, hence -21002.
    EXPECT_EQ(lumaris_gs_capture_mark_transition_timeout(bridge.capture, 2), -21001);
    EXPECT_EQ(lumaris_gs_capture_mark_transition_timeout(bridge.capture, 3), -21002);
    // Holds the start at its first system call, so its transition stays open and no stream comes
    // into being.
    bridge.platform.screen_capture->inject(CaptureStep::ShareableContent, CaptureFault::hang());
    ASSERT_EQ(lumaris_gs_capture_start(bridge.capture), 0);
    // The start runs on another queue. Reporting the timeout before its token exists would give
    // -21002 again.
    ASSERT_TRUE(testing::eventually([&] { return process_capture_health().status().transition_in_flight; }));
    EXPECT_EQ(lumaris_gs_capture_mark_transition_timeout(bridge.capture, 3), 0);
    const auto status = process_capture_health().status();
    // The breaker records 1 although 3 was passed in: the reason depends on how far the start had
    // come and not on the argument alone.
    EXPECT_EQ(status.reason, 1) << "no stream yet: the start itself timed out";
    EXPECT_TRUE(status.orphaned_transition);
    // The transition was already reported and is now orphaned, so a second timeout for it finds
    // nothing left to mark.
    EXPECT_EQ(lumaris_gs_capture_mark_transition_timeout(bridge.capture, 4), -21002);
}

TEST_F(CaptureBridgeTest, SystemAudioBecomesStereoPcmAndAWrongRateDisablesItOnce) {
    testing::LogCapture log;
    ASSERT_EQ(bridge.create(CaptureBridgeHarness::config()), 0);
    ASSERT_TRUE(bridge.start_running());
    const auto stream = bridge.running_stream();
    ASSERT_TRUE(stream->emit_audio());
    ASSERT_TRUE(bridge.recorder.wait_for_audio(1));
    const auto block = bridge.recorder.audio()[0];
    EXPECT_EQ(block.record.struct_size, 56u);
    EXPECT_EQ(block.record.sample_rate, 48'000u);
    EXPECT_EQ(block.record.frame_count, 960u);
    // Samples are counted over both channels: 960 frames of stereo make 1920 samples, or 20 ms at
    // 48 kHz.
    EXPECT_EQ(block.record.sample_count, 1920u);
    EXPECT_EQ(block.record.sequence, 1u);

    platform::AudioSample wrong_rate;
    wrong_rate.format = platform::AudioFormat{.sample_rate = 44'100};
    wrong_rate.frame_count = 441;
    // Two buffers, one per channel, with 4 bytes for each of the 441 samples. The sizes fit the
    // frame count, so the rate of 44'100 is the only thing wrong.
    wrong_rate.buffers.assign(2, std::vector<std::uint8_t>(441 * 4));
    ASSERT_TRUE(stream->deliver(wrong_rate, platform::StreamOutputType::Audio));
    // The result is not checked, because the first wrong block may already have removed the audio
    // output by now. The call is there to show that a second block does not disable the audio
    // twice.
    stream->deliver(wrong_rate, platform::StreamOutputType::Audio);
    ASSERT_TRUE(testing::eventually([&] { return !stream->has_output(platform::StreamOutputType::Audio); }));
    const auto text = log.text();
    const std::string line =
        "GameStream system audio disabled; video capture will continue (code=-21005): ScreenCaptureKit returned audio "
        "other than 48 kHz stereo PCM";
    EXPECT_NE(text.find(line), std::string::npos);
    // The first and the last place where the line occurs are the same, so it was logged exactly
    // once.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "disabled once";
    ASSERT_TRUE(bridge.deliver_frame()) << "video goes on";
    // Only the valid block from the beginning was passed on; neither block with the wrong rate
    // reached the callback.
    EXPECT_EQ(bridge.recorder.audio().size(), 1u);
}

}  // namespace
}  // namespace lumaris::native
