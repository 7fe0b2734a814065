/*
 * Checks a latch that merges keyframe requests on their way to the capture, and the runtime's
 * registry that finds the latch by session id. The latch's task runs on the fixture's io threads
 * while the test thread makes the requests, so the tests poll counters until they reach the
 * expected value. Closing the capture's gate holds a request in flight, which makes the overlap
 * repeatable. Each latch is ended with stop(), except where letting it go is the point.
 */
#include "gamestream_host_runtime/recovery_latch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "capture_test_support.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "synthetic_gamestream_backend.hpp"
#include "test_gate.hpp"

namespace lumaris::service {
namespace {

using testing_support::eventually;
using testing_support::TestGate;
using namespace std::chrono_literals;

// Counts the keyframe requests that reach the capture; can hold them in flight or refuse them.
class CountingCapture final : public PortableGameStreamRecoveryRequester {
public:
    // One counter rises before the gate and one after it, so started == 1 with finished == 0 means
    // that a request is being held in flight.
    boost::asio::awaitable<RecoveryRequestResult> request_recovery() override {
        ++started;
        co_await gate.pass();
        ++finished;
        if (refuse)
            co_return std::unexpected(
                GameStreamCaptureRuntimeError::of(GameStreamCaptureRuntimeError::Kind::NotRunning));
        co_return RecoveryResult{.epoch = 1, .requested = true};
    }

    // Atomic because the coroutine raises the counters on an io thread while the test thread reads
    // them.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> refuse{false};
    TestGate gate;
};

class RecoveryLatchTest : public ::testing::Test {
protected:
    testing_support::ThreadedIo io_;
    std::shared_ptr<CountingCapture> capture_ = std::make_shared<CountingCapture>();
};

TEST_F(RecoveryLatchTest, RequestsWhileOneIsInFlightFoldIntoOneMore) {
    auto latch = RecoveryLatch::start(capture_, io_.context().get_executor());
    capture_->gate.close();
    latch->request();
    // The ten requests may only follow once the first has reached the capture; before that they
    // could merge with it and no second one would be seen.
    ASSERT_TRUE(eventually([&] { return capture_->started == 1; }));
    for (int k = 0; k < 10; ++k) latch->request();
    capture_->gate.open();
    EXPECT_TRUE(eventually([&] { return capture_->finished == 2; }));
    // Leaves time for a wrong third request to show up. Eleven calls in all must cost two
    // requests.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(capture_->started, 2) << "ten requests during the first cost one more";
    EXPECT_TRUE(io_.await(latch->stop()));
}

TEST_F(RecoveryLatchTest, ARefusedRequestLeavesTheLatchUsable) {
    auto latch = RecoveryLatch::start(capture_, io_.context().get_executor());
    capture_->refuse = true;
    latch->request();
    ASSERT_TRUE(eventually([&] { return capture_->finished == 1; }));
    capture_->refuse = false;
    // If the first result had ended the latch's task, the finished counter would not reach 2.
    latch->request();
    EXPECT_TRUE(eventually([&] { return capture_->finished == 2; }));
    EXPECT_TRUE(io_.await(latch->stop()));
}

TEST_F(RecoveryLatchTest, StopWaitsForTheRequestInFlightAndASecondStopReturnsAtOnce) {
    auto latch = RecoveryLatch::start(capture_, io_.context().get_executor());
    capture_->gate.close();
    latch->request();
    ASSERT_TRUE(eventually([&] { return capture_->started == 1; }));
    // Spawned and not awaited: stop() cannot finish until the gate opens, and this very thread
    // opens it, so waiting here would hang.
    auto stopping = boost::asio::co_spawn(io_.context(), latch->stop(), boost::asio::use_future);
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
    capture_->gate.open();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stopping.get());
    EXPECT_TRUE(io_.await(latch->stop()));
    latch->request();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(capture_->started, 1) << "a stopped latch asks for nothing";
}

TEST_F(RecoveryLatchTest, ALatchLetGoWithoutStopEndsItsTask) {
    auto latch = RecoveryLatch::start(capture_, io_.context().get_executor());
    // A weak reference watches the capture without keeping it alive. Once the test has dropped its
    // own pointer and the latch, only the task can still hold the capture.
    const std::weak_ptr<CountingCapture> watched = capture_;
    capture_.reset();
    latch.reset();
    EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "the task ended and let the capture go";
}

TEST_F(RecoveryLatchTest, TheRuntimesRegistryRoutesKeyframeRequestsToTheSessionsLatch) {
    const auto runtime = PortableGameStreamHostRuntime::create(
        std::make_shared<testing_support::SyntheticGameStreamBackend>(), {.executor = io_.context().get_executor()});
    // Clearing while nothing is installed must do no harm.
    runtime->clear_recovery(std::nullopt);
    EXPECT_EQ(runtime->latch_idr(7, true).error().message(),
              "capture failed: GameStream capture recovery is unavailable");

    auto latch = RecoveryLatch::start(capture_, io_.context().get_executor());
    runtime->install_recovery(7, latch);
    EXPECT_TRUE(runtime->latch_idr(7, false));
    // Waits for the first request to end, so that the next one is counted by itself and cannot
    // merge with it.
    EXPECT_TRUE(eventually([&] { return capture_->finished == 1; }));
    runtime->clear_recovery(8);
    EXPECT_TRUE(runtime->latch_idr(7, true)) << "another id leaves it";
    EXPECT_TRUE(eventually([&] { return capture_->finished == 2; }));
    runtime->clear_recovery(7);
    EXPECT_FALSE(runtime->latch_idr(7, true));
    EXPECT_TRUE(io_.await(latch->stop()));
}

}  // namespace
}  // namespace lumaris::service
