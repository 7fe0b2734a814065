/*
 * Drives the capturer's recovery after a lost stream against a scripted capture system whose clock
 * moves only when a test advances it. A test starts a capture, breaks the stream or posts a wake,
 * then steps time and reads the outcome from three places: the number of display discoveries, the
 * log lines and the health breaker's status. Since each attempt begins with a discovery, their
 * count shows exactly when an attempt ran. Faults must be injected before the step they are meant
 * for.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "capture_test_support.hpp"
#include "lumaris_capture_errors.hpp"

namespace lumaris::program {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::CaptureFault;
using platform::CaptureStep;

const CaptureError kDisplayGone{platform::kStreamErrorDomain, stream_error::kNoCaptureSource, "display gone"};
const CaptureError kStartFailed{platform::kStreamErrorDomain, -3802, "failed to start"};

class CaptureRecoveryTest : public testing::CaptureWorldTest {
protected:
    void SetUp() override {
        CaptureWorldTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only, so it has to
        // be checked here before world_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        capturer_ = LumarisScreenCaptureKitCapturer::create(world_.environment(), [](webrtc::I420Buffer) {});
    }

    void run() { runPastStartup(*capturer_); }

    void loseStream(const CaptureError& error) {
        world_.latestStream()->fail(error);
        // Settling lets the recovery react to the error before a test moves the clock, so that its
        // delay counts from the loss.
        world_.settle();
    }

    // The display goes away and the next `attempts` stream starts of the recovery fail.
    void loseStreamWithFailingAttempts(int attempts) {
        // Each injected fault is used up by one stream start: with three of them, attempts one to
        // three fail and the fourth succeeds.
        for (int failed = 0; failed < attempts; ++failed) {
            world_.capture->inject(CaptureStep::StartStream, CaptureFault::fail(kStartFailed));
        }
        loseStream(kDisplayGone);
    }

    std::size_t discoveries() const { return world_.capture->calls(CaptureStep::ShareableContent); }

    // Expects the next discovery exactly `delay` from now, not a millisecond earlier.
    void expectDiscoveryAfter(std::chrono::milliseconds delay) {
        // The two steps add up to exactly `delay`, so calls can follow one another: each next
        // delay is measured from the attempt that has just failed.
        const auto before = discoveries();
        world_.advance(delay - 1ms);
        EXPECT_EQ(discoveries(), before) << "before " << delay.count() << " ms";
        world_.advance(1ms);
        EXPECT_EQ(discoveries(), before + 1) << "at " << delay.count() << " ms";
    }

    std::shared_ptr<LumarisScreenCaptureKitCapturer> capturer_;
};

TEST_F(CaptureRecoveryTest, ALostStreamIsRestartedAfterHalfOneTwoAndFourSeconds) {
    run();
    loseStreamWithFailingAttempts(3);
    for (const auto delay : {500ms, 1000ms, 2000ms, 4000ms}) expectDiscoveryAfter(delay);

    EXPECT_FALSE(capturer_->trackSettings()) << "no settings until the new stream delivers";
    world_.emitFrame();
    EXPECT_EQ(logs_.count("recovery completed on attempt 4; first usable frame received"), 1);
    EXPECT_TRUE(capturer_->trackSettings());
    EXPECT_EQ(logs_.count("recovery attempt 1 scheduled in 0.5s"), 1);
    EXPECT_EQ(logs_.count("recovery attempt 4 scheduled in 4.0s"), 1);
    EXPECT_EQ(world_.health->status()->state, 0) << "none of the failures was the WindowServer's";
}

TEST_F(CaptureRecoveryTest, AfterFourFailedAttemptsTheRecoveryStops) {
    run();
    loseStreamWithFailingAttempts(4);
    for (const auto delay : {500ms, 1000ms, 2000ms, 4000ms}) expectDiscoveryAfter(delay);

    EXPECT_EQ(logs_.count("recovery attempt 4 failed: failed to start (SCStreamErrorDomain -3802); recovery stopped"),
              1);
    // A minute is far beyond the longest delay of four seconds, so a fifth attempt would show
    // here.
    const auto before = discoveries();
    world_.advance(60s);
    EXPECT_EQ(discoveries(), before);
    EXPECT_FALSE(capturer_->trackSettings());
}

TEST_F(CaptureRecoveryTest, AStreamTheUserStoppedIsNotRestarted) {
    run();
    loseStream({platform::kStreamErrorDomain, stream_error::kUserStopped, "user stopped"});
    world_.advance(10s);
    // The one discovery is that of the original start.
    EXPECT_EQ(discoveries(), 1u);
    EXPECT_EQ(logs_.count("stream error is not retryable; recovery was not started"), 1);
}

TEST_F(CaptureRecoveryTest, WhileTheBreakerBacksOffTheAttemptWaitsTheBackOffAndAQuarterSecondUncounted) {
    run();
    // The failure puts the breaker into its back-off before the stream is lost, so the attempt due
    // at 500 ms gets no permission and never reaches discovery.
    world_.health->reportFailure(0, capture_health_reason::kWindowServer, false);
    ASSERT_EQ(world_.health->status()->state, 1);
    loseStream(kDisplayGone);
    world_.advance(500ms);
    EXPECT_EQ(discoveries(), 1u) << "the breaker refused the start";

    const QRegularExpression deferred(
        QStringLiteral("recovery deferred (\\d+)\\.(\\d{3})s for capture health cooldown"));
    // The remaining back-off depends on real time, so the test reads the scheduled wait from the
    // log instead of assuming it. A line with 90.248s gives 90 s plus 248 ms, just under the upper
    // bound of 90.25 s.
    const auto lines = logs_.lines().filter(deferred);
    ASSERT_EQ(lines.size(), 1);
    const auto match = deferred.match(lines.front());
    const auto wait =
        std::chrono::seconds(match.captured(1).toInt()) + std::chrono::milliseconds(match.captured(2).toInt());
    // The breaker's own clock has run for real since the failure: at most a few seconds on a busy machine.
    EXPECT_LE(wait, 90s + 250ms);
    EXPECT_GE(wait, 80s + 250ms);

    // The deferred attempt itself waits on the scripted clock, so it can be checked to the
    // millisecond. Seeing "attempt 1" a second time shows that the refusal did not use up one of
    // the four attempts.
    world_.advance(wait - 1ms);
    EXPECT_EQ(logs_.count("recovery attempt 1 scheduled in 0.5s"), 1);
    world_.advance(1ms);
    EXPECT_EQ(logs_.count("recovery attempt 1 scheduled in 0.5s"), 2) << "the deferred attempt was not counted";
    EXPECT_EQ(logs_.count("recovery attempt 2"), 0);
}

TEST_F(CaptureRecoveryTest, ADisplayLostInItsSleepIsRecoveredOnlyAfterItWakes) {
    run();
    // The display has to be asleep before the stream fails, as that is when the recovery decides
    // whether to wait.
    world_.displays->set_asleep(7, true);
    loseStream(kDisplayGone);
    EXPECT_EQ(logs_.count("display is asleep; recovery is waiting for wake notification"), 1);
    world_.advance(10s);
    EXPECT_EQ(discoveries(), 1u);

    // The display is marked awake before the notification goes out, so the recovery finds it awake
    // when it looks. The usual half second then starts from the wake, not from the loss.
    world_.displays->set_asleep(7, false);
    world_.wake->post(WakeNotificationCenter::Kind::Display);
    world_.settle();
    EXPECT_EQ(logs_.count("display wake: resuming recovery generation="), 1);
    expectDiscoveryAfter(500ms);
    world_.emitFrame();
    EXPECT_EQ(logs_.count("recovery completed on attempt 1"), 1);
}

TEST_F(CaptureRecoveryTest, ADiscoveryThatAnswersAfterItsTimeoutFailedTheAttemptDoesNothing) {
    run();
    world_.capture->inject(CaptureStep::ShareableContent, CaptureFault::hang());
    loseStream(kDisplayGone);
    // The first 500 ms bring the attempt to its discovery, which hangs; the five-second timeout
    // runs from there, hence 4999 ms and then one more.
    world_.advance(500ms);
    world_.advance(4999ms);
    EXPECT_EQ(logs_.count("recovery discovery timeout"), 0);
    world_.advance(1ms);
    EXPECT_EQ(logs_.count("recovery discovery timeout"), 1);
    EXPECT_EQ(logs_.count("recovery attempt 1 failed: Screen discovery did not complete within 5 seconds "
                          "(LumarisScreenCaptureKit -8); retrying"),
              1);
    EXPECT_EQ(world_.health->status()->reason, 1);

    // The clock stands still from here, so the retry already scheduled cannot run, and a new
    // stream could only come from the late answer.
    const auto streams = world_.capture->streams().size();
    world_.capture->release_hung();
    world_.settle();
    EXPECT_EQ(world_.capture->streams().size(), streams) << "the late answer makes no stream";
    EXPECT_EQ(logs_.count("recovery capture started"), 0);
}

TEST_F(CaptureRecoveryTest, ARestartedStreamWithoutAUsableFrameInFiveSecondsIsRetiredAsAFailedAttempt) {
    run();
    loseStream(kDisplayGone);
    world_.advance(500ms);
    const auto restarted = world_.latestStream();
    ASSERT_TRUE(restarted && restarted->running());
    EXPECT_EQ(logs_.count("recovery capture started"), 1);
    // A blank frame arrives but does not count as usable, so it must neither complete the recovery
    // nor stop the timeout.
    world_.deliverFrameWithStatus(platform::frame_status::kBlank);

    world_.advance(4999ms);
    EXPECT_TRUE(restarted->running());
    world_.advance(1ms);
    EXPECT_EQ(logs_.count("recovery frame timeout"), 1);
    EXPECT_FALSE(restarted->running());
    EXPECT_EQ(logs_.count("recovery attempt 1 failed: Recovered capture produced no usable frame within 5 seconds "
                          "(LumarisScreenCaptureKit -5); retrying"),
              1);
    // Reason 3 records a stream without usable frames, where the hanging discovery in the test
    // above left reason 1.
    EXPECT_EQ(world_.health->status()->reason, 3);
}

TEST_F(CaptureRecoveryTest, AWakeRestartsARunningStreamOnceWithinThreeSecondsAndNotBeforeTheFirstFrame) {
    using Kind = WakeNotificationCenter::Kind;
    world_.wake->post(Kind::System);
    world_.settle();
    EXPECT_TRUE(logs_.lines().filter(QStringLiteral("wake:")).isEmpty()) << "no capture has started";

    run();
    world_.wake->post(Kind::Display);
    world_.settle();
    EXPECT_EQ(logs_.count("display wake: starting recovery generation="), 1);
    EXPECT_EQ(world_.capture->calls(CaptureStep::StopStream), 1u) << "the stale stream is retired first";
    world_.advance(500ms);
    EXPECT_EQ(discoveries(), 2u);
    world_.emitFrame();
    EXPECT_EQ(logs_.count("recovery completed on attempt 1"), 1);

    // Counted from the first wake, this one comes after 0.5 + 2 = 2.5 seconds and is ignored. The
    // next comes after 3.5 seconds and is accepted, though only one second after the ignored one,
    // so an ignored wake does not extend the pause.
    world_.advance(2s);
    world_.wake->post(Kind::System);
    world_.settle();
    EXPECT_EQ(logs_.lines().filter(QStringLiteral("wake:")).size(), 1) << "within three seconds of the last one";
    world_.advance(1s);
    world_.wake->post(Kind::System);
    world_.settle();
    EXPECT_EQ(logs_.count("system wake: starting recovery generation="), 1);
}

}  // namespace
}  // namespace lumaris::program
