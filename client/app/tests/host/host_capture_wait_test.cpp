/*
 * Checks how the wait for a screen capture ends: with the request's own answer, at a time limit of
 * 45 seconds, when hosting stops, or when the session is no longer current. A stream that the
 * caller does not get must reach the dispose callback, even if it arrives after the wait has
 * ended. The fixture therefore keeps the request alive apart from the wait and records each
 * disposed stream.
 */
#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "core/async_event.hpp"
#include "fake_clock.hpp"
#include "host/host_capture_wait.hpp"
#include "task_probe.hpp"

// One capture request against its limits: a request the test answers when it likes, a stop
// signal, and a clock the test drives.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TaskProbe;

// A capture request that answers when the test says so.
struct PendingCapture {
    AsyncEvent answered;
    std::optional<HostCaptureResult<int>> answer;

    // The answer is stored before the event is set, because setting it can resume the waiting
    // coroutine, which reads the answer straight away.
    void give(HostCaptureResult<int> result) {
        answer = std::move(result);
        answered.set();
    }
};

// Takes the shared pointer by value, so the coroutine's own copy keeps the request alive until a
// late answer arrives.
QCoro::Task<HostCaptureResult<int>> awaitPendingCapture(std::shared_ptr<PendingCapture> pending) {
    co_await pending->answered.wait();
    co_return *pending->answer;
}

class HostCaptureWaitTest : public ::testing::Test {
protected:
    // The session check is a callback, so a test can retire the session after the wait has begun.
    // Both callbacks capture the fixture.
    TaskProbe<HostCaptureResult<int>> start() {
        return TaskProbe<HostCaptureResult<int>>(awaitHostCaptureOperation<int>(
            clock_, stopped_, [this](int stream) { disposed_.push_back(stream); }, [this] { return current_; },
            awaitPendingCapture(pending_)));
    }

    FakeClock clock_;
    std::shared_ptr<AsyncEvent> stopped_ = std::make_shared<AsyncEvent>();
    std::shared_ptr<PendingCapture> pending_ = std::make_shared<PendingCapture>();
    std::vector<int> disposed_;
    bool current_ = true;
};

// 44 seconds is one short of the limit. No timer may remain afterwards, or it would fire for a
// wait that is over.
TEST_F(HostCaptureWaitTest, AValueInTimeIsReturnedAndTheTimerIsCancelled) {
    auto probe = start();
    clock_.advance(44s);
    pending_->give(7);

    ASSERT_TRUE(probe.succeeded());
    EXPECT_EQ(probe.value(), 7);
    EXPECT_EQ(clock_.pendingTimers(), 0U);
    EXPECT_TRUE(disposed_.empty());
}

TEST_F(HostCaptureWaitTest, AnErrorOfTheRequestIsPassedOn) {
    auto probe = start();
    pending_->give(std::unexpected(QStringLiteral("NotAllowedError")));

    ASSERT_TRUE(probe.succeeded());
    EXPECT_EQ(probe.value(), std::unexpected(QStringLiteral("NotAllowedError")));
}

// The wait ends at exactly 45 seconds with nothing to dispose yet; stream 9 is disposed when it
// arrives.
TEST_F(HostCaptureWaitTest, ARequestPastTheLimitTimesOutAndItsLateStreamIsDisposed) {
    auto probe = start();
    clock_.advance(45s);

    ASSERT_TRUE(probe.succeeded());
    EXPECT_EQ(probe.value(), std::unexpected(kHostCaptureTimedOut));
    EXPECT_TRUE(disposed_.empty());

    pending_->give(9);
    EXPECT_EQ(disposed_, std::vector<int>{9});
}

TEST_F(HostCaptureWaitTest, StoppingHostingCancelsTheWaitAndDisposesTheLateStream) {
    auto probe = start();
    stopped_->set();

    ASSERT_TRUE(probe.succeeded());
    EXPECT_EQ(probe.value(), std::unexpected(kHostCaptureCancelled));
    EXPECT_EQ(clock_.pendingTimers(), 0U);

    pending_->give(3);
    EXPECT_EQ(disposed_, std::vector<int>{3});
}

// The answer comes in time, but the session is checked once it is there, so the caller gets the
// retired error and stream 5 is disposed.
TEST_F(HostCaptureWaitTest, AStreamForARetiredSessionIsDisposed) {
    auto probe = start();
    current_ = false;
    pending_->give(5);

    ASSERT_TRUE(probe.succeeded());
    EXPECT_EQ(probe.value(), std::unexpected(kHostCaptureRetired));
    EXPECT_EQ(disposed_, std::vector<int>{5});
}

// The request still runs although the wait is cancelled from the outset, so its stream 4 needs
// disposing too.
TEST_F(HostCaptureWaitTest, ARequestStartedAfterStopIsCancelledAtOnce) {
    stopped_->set();
    auto probe = start();

    ASSERT_TRUE(probe.succeeded());
    EXPECT_EQ(probe.value(), std::unexpected(kHostCaptureCancelled));
    pending_->give(4);
    EXPECT_EQ(disposed_, std::vector<int>{4});
}

}  // namespace
}  // namespace lumaris::app
