/*
 * Tests the life of a screen capture from start to stop against a scripted capture system with its
 * own clock. A start first needs a token from the health breaker, then discovers the displays,
 * starts a stream and completes only with the first usable frame; until then the breaker shows a
 * transition in flight. A stop needs the breaker's permission as well. The tests cut this path at
 * different points and check that the start is answered exactly once, which failure the breaker
 * records, and that no transition stays open.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "capture_test_support.hpp"
#include "lumaris_capture_errors.hpp"

namespace lumaris::program {
namespace {

using namespace std::chrono_literals;
using platform::CaptureStep;
using testing::recordInto;
using testing::StartOutcome;

class CapturerTest : public testing::CaptureWorldTest {
protected:
    std::shared_ptr<LumarisScreenCaptureKitCapturer> makeCapturer(
        std::shared_ptr<LumarisCaptureHealthBinding> binding = nullptr) {
        return LumarisScreenCaptureKitCapturer::create(world_.environment(std::move(binding)),
                                                       [this](webrtc::I420Buffer frame) {
                                                           // The lock allows frames to arrive on another thread
                                                           // than the test's; frames() takes the same lock and
                                                           // returns a copy.
                                                           std::lock_guard lock(framesMutex_);
                                                           frames_.emplace_back(frame.width(), frame.height());
                                                       });
    }

    // A capturer that delivered its first frame; its start-up timer has passed.
    std::shared_ptr<LumarisScreenCaptureKitCapturer> runningCapturer() {
        auto capturer = makeCapturer();
        runPastStartup(*capturer);
        return capturer;
    }

    // value() throws if the breaker has no status, so a missing library ends the test instead of
    // reading as a healthy state.
    LumarisMacOSCaptureHealthStatus breaker() const { return world_.health->status().value(); }

    std::vector<std::pair<int, int>> frames() {
        std::lock_guard lock(framesMutex_);
        return frames_;
    }

    std::mutex framesMutex_;
    std::vector<std::pair<int, int>> frames_;
};

TEST_F(CapturerTest, AStartIsRefusedWithoutABreakerTokenAndLooksForNoDisplay) {
    const auto unbound = std::make_shared<LumarisCaptureHealthBinding>(QString());
    // Two ways to get no token: a binding without a library cannot give one, and the real breaker
    // refuses while `held` keeps its transition open.
    const std::uint64_t held = world_.health->beginStart();
    ASSERT_NE(held, 0u);
    for (const auto& binding : {unbound, world_.health}) {
        auto outcome = std::make_shared<StartOutcome>();
        // The capturer is a temporary that the test lets go of at the end of this statement; the
        // refusal must reach the callback all the same.
        makeCapturer(binding)->startCapture(30, std::nullopt, true, recordInto(outcome));
        world_.settle();
        EXPECT_EQ(outcome->calls, 1);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->domain, "LumarisScreenCaptureKit");
        EXPECT_EQ(outcome->error->code, -7);
        EXPECT_EQ(outcome->error->description, "Screen capture is cooling down after the X server stopped responding");
    }
    world_.health->finishTransition(held);
    EXPECT_EQ(world_.capture->calls(CaptureStep::ShareableContent), 0u);
}

TEST_F(CapturerTest, TheFirstUsableFrameCompletesTheStartOnTheChosenDisplayAtTheClampedRate) {
    struct Case {
        std::int64_t fps;
        std::optional<std::string> source;
        std::uint32_t display;
        std::pair<int, int> size;
        int frameRate;
    };
    // The frame rate is clamped to between 1 and 60: 120 becomes 60 and 0 becomes 1. The source
    // "404" matches no display and falls back to display 7, just as no source does.
    const std::vector<Case> cases = {
        {120, "9", 9, {160, 90}, 60},
        {0, "404", 7, {640, 360}, 1},
        {30, std::nullopt, 7, {640, 360}, 30},
    };
    for (const auto& [fps, source, display, size, frameRate] : cases) {
        SCOPED_TRACE(::testing::PrintToString(fps));
        auto capturer = makeCapturer();
        auto outcome = std::make_shared<StartOutcome>();
        capturer->startCapture(fps, source, false, recordInto(outcome));
        world_.settle();
        const auto stream = world_.latestStream();
        ASSERT_TRUE(stream && stream->running());
        EXPECT_EQ(stream->filter().display_id, display);
        const auto& configuration = stream->configuration();
        EXPECT_EQ(std::pair(int(configuration.width), int(configuration.height)), size);
        // The division is in whole nanoseconds and truncates: at 60 frames the interval is
        // 16666666 ns.
        EXPECT_EQ(configuration.minimum_frame_interval, std::chrono::nanoseconds(1s) / frameRate);
        EXPECT_EQ(configuration.pixel_format, platform::kPixelFormatNV12VideoRange);
        EXPECT_FALSE(configuration.shows_cursor);
        EXPECT_FALSE(capturer->trackSettings()) << "no settings before the first usable frame";
        EXPECT_EQ(outcome->calls, 0);
        EXPECT_EQ(breaker().transition_in_flight, 1);

        world_.emitFrame();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(frames().back(), size);
        const auto settings = capturer->trackSettings();
        ASSERT_TRUE(settings);
        EXPECT_EQ(std::tuple(settings->width, settings->height, settings->frameRate),
                  std::tuple(size.first, size.second, frameRate));
        // The first frame gives the token back, which the stop below and the next case's start
        // depend on.
        EXPECT_EQ(breaker().transition_in_flight, 0);

        bool stopped = false;
        capturer->stopCapture([&stopped] { stopped = true; });
        world_.settle();
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(stream->running());
        EXPECT_FALSE(capturer->trackSettings());
        EXPECT_EQ(breaker().transition_in_flight, 0);
        EXPECT_EQ(breaker().state, 0);
    }
    EXPECT_EQ(logs_.count("[LumarisScreenCaptureKit] capture started: display=9 sourceId=9 backingPixels=160x90 "
                          "logicalPixels=160x90 fps=60"),
              1);
}

TEST_F(CapturerTest, SixtyFramesPerSecondAskedForAreSixtyFramesInEachSecondOfTheClock) {
    // A separate world, because here frames have to come from the clock itself; the test never
    // emits one by hand.
    testing::ScriptedCaptureWorld paced(true);
    std::atomic<int> frames{0};
    const auto capturer =
        LumarisScreenCaptureKitCapturer::create(paced.environment(), [&frames](webrtc::I420Buffer) { ++frames; });
    auto outcome = std::make_shared<StartOutcome>();
    capturer->startCapture(60, std::nullopt, true, recordInto(outcome));
    // At most 100 ms are allowed for the first frame; the loop stops as soon as the start is
    // answered.
    for (int step = 0; step < 100 && outcome->calls == 0; ++step) paced.advance(1ms);
    ASSERT_EQ(outcome->calls, 1);
    ASSERT_FALSE(outcome->error);

    // Frames from the start-up are subtracted, so exactly one second is measured. The interval of
    // 16.67 ms is no whole number of milliseconds: rounding it to 17 would give at most 59 frames
    // and to 16 at least 62, so the pacing must not drift.
    const int before = frames;
    for (int millisecond = 0; millisecond < 1000; ++millisecond) paced.advance(1ms);
    EXPECT_EQ(frames - before, 60);

    bool stopped = false;
    capturer->stopCapture([&stopped] { stopped = true; });
    paced.settle();
    EXPECT_TRUE(stopped);
}

TEST_F(CapturerTest, BlankFramesOnlyFailTheStartAfterFiveSecondsWithReasonThreeAndTheStreamIsRetired) {
    auto capturer = makeCapturer();
    auto outcome = std::make_shared<StartOutcome>();
    capturer->startCapture(30, std::nullopt, true, recordInto(outcome));
    world_.settle();
    const auto stream = world_.latestStream();
    ASSERT_TRUE(stream);
    // Frames do arrive, but none with a usable status, so they must not hold off the timeout.
    for (const auto status :
         {platform::frame_status::kBlank, platform::frame_status::kSuspended, platform::frame_status::kStopped}) {
        world_.deliverFrameWithStatus(status);
    }

    world_.advance(4999ms);
    EXPECT_EQ(outcome->calls, 0);
    world_.advance(1ms);
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code, -3);
    EXPECT_EQ(outcome->error->description, "Screen capture produced no usable frame within 5 seconds");
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(breaker().state, 1);
    EXPECT_EQ(breaker().reason, 3);
    EXPECT_EQ(breaker().transition_in_flight, 0) << "the retirement's stop finished the orphaned start";
    EXPECT_EQ(world_.capture->calls(CaptureStep::StopStream), 1u);
    // Besides the one stop, the retired stream must lose its output, or late frames could still
    // reach the capturer.
    EXPECT_FALSE(stream->has_output(platform::StreamOutputType::Screen));
}

TEST_F(CapturerTest, StoppingDuringDiscoveryAnswersAtOnceAndCountsTheHangingDiscoveryFiveSecondsLater) {
    // The discovery gets no answer, so the stop arrives while the start is still waiting for its
    // displays.
    world_.capture->inject(CaptureStep::ShareableContent, platform::CaptureFault::hang());
    auto capturer = makeCapturer();
    auto outcome = std::make_shared<StartOutcome>();
    capturer->startCapture(30, std::nullopt, true, recordInto(outcome));
    world_.settle();

    bool stopped = false;
    capturer->stopCapture([&stopped] { stopped = true; });
    world_.settle();
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(outcome->error);
    // The pending start is answered with its own error, -4, and the breaker stays closed at first,
    // since stopping early is no failure.
    EXPECT_EQ(outcome->error->code, -4);
    EXPECT_EQ(breaker().state, 0);

    // The discovery's time limit outlives the stop: the system did hang, so the breaker records
    // reason 1 and the transition is closed.
    world_.advance(5s);
    EXPECT_EQ(breaker().state, 1);
    EXPECT_EQ(breaker().reason, 1);
    EXPECT_EQ(breaker().transition_in_flight, 0);
}

TEST_F(CapturerTest, AStopWaitsForTheBreakerEveryQuarterSecondAndForTheSystemAtMostTwoSeconds) {
    auto capturer = runningCapturer();
    // The system will never answer the stop, so the capturer has to give up by itself; meanwhile
    // `held` makes the breaker refuse at first.
    world_.capture->inject(CaptureStep::StopStream, platform::CaptureFault::drop());
    const std::uint64_t held = world_.health->beginStop(0);
    ASSERT_NE(held, 0u);

    bool stopped = false;
    capturer->stopCapture([&stopped] { stopped = true; });
    world_.advance(250ms);
    EXPECT_EQ(world_.capture->calls(CaptureStep::StopStream), 0u) << "the breaker refuses while another stop runs";
    world_.health->finishTransition(held);
    // The capturer asks again a quarter of a second later and now gets through, which issues the
    // one stop request.
    world_.advance(250ms);
    EXPECT_EQ(world_.capture->calls(CaptureStep::StopStream), 1u);

    // The two seconds run from that request, not from stopCapture, so the time spent waiting for
    // the breaker is not taken off them. The caller is then told it has stopped although the
    // system never answered, and the breaker records this as reason 4.
    world_.advance(1999ms);
    EXPECT_FALSE(stopped);
    world_.advance(1ms);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(breaker().state, 1);
    EXPECT_EQ(breaker().reason, 4);
}

}  // namespace
}  // namespace lumaris::program
