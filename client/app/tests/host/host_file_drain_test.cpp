#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/async_event.hpp"
#include "fake_clock.hpp"
#include "host/host_file_drain.hpp"
#include "task_probe.hpp"

// The wait for a shared send buffer, on a driven clock and a buffer whose readings the test writes.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TaskProbe;

class HostFileDrainTest : public ::testing::Test {
protected:
    TaskProbe<HostFileResult<void>> drain(std::uint64_t threshold) {
        return TaskProbe<HostFileResult<void>>(drainHostFileChannel(
            clock_, {[this] { return reading_(); }, [this] { return open_; }}, threshold, cancelled_));
    }

    // Advances the clock poll by poll.
    void run(std::chrono::milliseconds span) {
        for (auto passed = 0ms; passed < span; passed += kFileDrainPollInterval) clock_.advance(kFileDrainPollInterval);
    }

    FakeClock clock_;
    std::function<std::uint64_t()> reading_;
    bool open_ = true;
    std::shared_ptr<AsyncEvent> cancelled_ = std::make_shared<AsyncEvent>();
};

TEST_F(HostFileDrainTest, EndsOnceTheBufferWasSeenAtTheThreshold) {
    std::uint64_t amount = 3'000'000;
    reading_ = [&] { return amount -= 100'000; };
    auto probe = drain(1'048'576);
    EXPECT_FALSE(probe.settled());
    run(100ms);
    ASSERT_TRUE(probe.settled());
    EXPECT_TRUE(probe.value());
    EXPECT_LE(amount, 1'048'576u);

    reading_ = [] { return 0; };
    auto alreadyLow = drain(1'048'576);
    EXPECT_TRUE(alreadyLow.settled());
}

// Other downloads refill the buffer between polls: it never reaches a new lowest value, yet every
// fall between two readings is progress, so the wait goes on past 120 s.
TEST_F(HostFileDrainTest, AnyFallCountsAsProgressWhileOthersRefillTheBuffer) {
    int poll = 0;
    reading_ = [&] { return (poll++ % 2 == 0) ? 6'000'000 : 5'900'000; };
    auto probe = drain(1'048'576);
    run(150s);
    EXPECT_FALSE(probe.settled());
    reading_ = [] { return 1'000'000; };
    run(10ms);
    ASSERT_TRUE(probe.settled());
    EXPECT_TRUE(probe.value());
}

TEST_F(HostFileDrainTest, FailsAfterTwoMinutesWithoutAnyFall) {
    reading_ = [] { return 5'000'000; };
    auto probe = drain(1'048'576);
    run(120s);
    EXPECT_FALSE(probe.settled());
    run(10ms);
    ASSERT_TRUE(probe.settled());
    ASSERT_FALSE(probe.value());
    EXPECT_EQ(probe.value().error().message(), "TimeoutException: File channel stopped making progress");
}

TEST_F(HostFileDrainTest, StopsAtOnceWhenCancelledOrClosed) {
    reading_ = [] { return 5'000'000; };
    auto cancelled = drain(1'048'576);
    cancelled_->set();
    run(10ms);
    ASSERT_TRUE(cancelled.settled());
    EXPECT_EQ(cancelled.value().error().message(), "Bad state: Transfer cancelled");

    cancelled_ = std::make_shared<AsyncEvent>();
    auto closed = drain(1'048'576);
    open_ = false;
    run(5ms);
    ASSERT_TRUE(closed.settled());
    EXPECT_EQ(closed.value().error().message(), "Bad state: File channel disconnected during download");
}

}  // namespace
}  // namespace lumaris::app
