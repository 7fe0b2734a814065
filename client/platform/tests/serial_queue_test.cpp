/*
 * Checks serial queues and the timer sources that delay their work. A Dispatch makes the queues
 * from a timer source; here the source is manual, so delayed work falls due when the test advances
 * it, and drain then waits for the queue to finish. One test uses SystemTimerSource in real time
 * instead. Work captures the tests' locals by reference, so it has to have run before they go out
 * of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "serial_queue.hpp"
#include "timer_source.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

class SerialQueueTest : public ::testing::Test {
protected:
    // Declared in the order they depend on each other: the timers need the clock, and the dispatch
    // needs the timers.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>(clock);
    Dispatch dispatch{timers};
};

TEST_F(SerialQueueTest, WorkRunsOneAtATimeInOrderFromManyThreads) {
    const auto queue = dispatch.make_queue("order");
    // A plain vector without a lock: it is sound only because the queue runs one piece of work at
    // a time, which is what is being tested.
    std::vector<int> seen;
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < 4; ++producer) {
        producers.emplace_back([&, producer] {
            for (int i = 0; i < 100; ++i) {
                // The value tells producer and position apart: 2057 is item 57 of producer 2, and
                // dividing by 1000 gives the producer back.
                queue->async([&, value = producer * 1000 + i] {
                    // fetch_add returns the count before the increment, so anything but 0 means
                    // another piece of work is still inside.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    seen.push_back(value);
                    running.fetch_sub(1);
                });
            }
        });
    }
    // The producers are joined before the drain, so all 400 items are queued by the time it waits
    // for them.
    for (auto& producer : producers) producer.join();
    queue->drain();
    ASSERT_EQ(seen.size(), 400u);
    EXPECT_FALSE(overlapped);
    // Order is promised only within one producer; how the four interleave is left to the threads.
    for (int producer = 0; producer < 4; ++producer) {
        int last = -1;
        for (const int value : seen) {
            if (value / 1000 != producer) continue;
            EXPECT_GT(value, last) << "a producer's work ran out of order";
            last = value;
        }
    }
}

TEST_F(SerialQueueTest, KnowsWhenItsWorkIsRunning) {
    const auto first = dispatch.make_queue("first");
    const auto second = dispatch.make_queue("second");
    std::promise<std::pair<bool, bool>> answer;
    // Asked from inside the work, only the queue running it is current. On the test's own thread,
    // below, the same queue is not.
    first->async([&] { answer.set_value({first->is_current(), second->is_current()}); });
    EXPECT_EQ(answer.get_future().get(), std::make_pair(true, false));
    EXPECT_FALSE(first->is_current());
}

TEST_F(SerialQueueTest, DelayedWorkWaitsForItsTimeOnTheTimerSource) {
    const auto queue = dispatch.make_queue("after");
    std::atomic<int> ran = 0;
    // The later work is scheduled first, so running in order of scheduling would give the wrong
    // result. ran is still 0 at 49 ms, 2 at 50 ms and 1 at 100 ms.
    queue->after(100ms, [&] { ran = 1; });
    queue->after(50ms, [&] { ran = 2; });
    timers->advance(49ms);
    queue->drain();
    EXPECT_EQ(ran, 0);
    timers->advance(1ms);
    queue->drain();
    EXPECT_EQ(ran, 2);
    timers->advance(50ms);
    queue->drain();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(clock->now_ns(), 100'000'000u);
}

TEST_F(SerialQueueTest, WorkScheduledWhileTimeAdvancesRunsWhenItFallsDue) {
    std::vector<std::uint64_t> fired_at;
    // The work schedules itself again and stops after three runs. It refers to itself and to the
    // list by reference, so both must outlive the advance.
    std::function<void()> tick = [&] {
        fired_at.push_back(clock->now_ns() / 1'000'000);
        if (fired_at.size() < 3) timers->schedule(100ms, tick);
    };
    timers->schedule(100ms, tick);
    // A single advance has to stop at each deadline on its way. If the clock jumped straight to
    // one second, the times recorded would be 1000 and not 100, 200 and 300.
    timers->advance(1s);
    EXPECT_EQ(fired_at, (std::vector<std::uint64_t>{100, 200, 300}));
    EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(SerialQueueTest, ASuspendedQueueHoldsItsWorkUntilResumed) {
    const auto queue = dispatch.make_queue("suspended");
    std::atomic<int> ran = 0;
    queue->suspend();
    queue->async([&] { ++ran; });
    // Real time, to give a queue that ignored the suspension a chance to run the work.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran, 0);
    queue->resume();
    queue->drain();
    EXPECT_EQ(ran, 1);
}

TEST_F(SerialQueueTest, LiveQueuesCanBeFoundByLabel) {
    auto one = dispatch.make_queue("capture");
    const auto other = dispatch.make_queue("audio");
    ASSERT_EQ(dispatch.live_queues("capture").size(), 1u);
    EXPECT_EQ(dispatch.live_queues("capture")[0], one);
    // Dropping the last reference ends the queue, so the dispatch can find queues by label but
    // does not keep them alive.
    one.reset();
    EXPECT_TRUE(dispatch.live_queues("capture").empty());
}

TEST(SystemTimerSource, RunsWorkInDeadlineOrder) {
    SystemTimerSource timers;
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    // The later deadline is scheduled first. Its work also completes the promise, so the wait
    // below ends only after it has run, by which time the 5 ms work must have run as well.
    timers.schedule(30ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
        done.set_value();
    });
    timers.schedule(5ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(1);
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // The list is filled from the timer's callbacks, so it is read under the same lock.
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace lumaris::platform
