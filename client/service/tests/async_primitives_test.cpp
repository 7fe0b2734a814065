/*
 * Exercises coroutine primitives on an io_context that the test itself drives, so nothing proceeds
 * except while the context runs. A coroutine is either run to its result, or spawned with a future
 * that is polled with a zero wait to tell "still waiting" from "done". Races go through first_of
 * against a sleep: index 0 means the primitive finished, index 1 means the time ran out and the
 * wait was dropped. Besides the plain results, the tests check that an abandoned wait loses no
 * wake-up and holds no place, and what one side sees once the other is destroyed.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/thread_pool.hpp>

#include "async/async_semaphore.hpp"
#include "async/async_wakeup.hpp"
#include "async/bounded_queue.hpp"
#include "async/first_of.hpp"
#include "async/oneshot.hpp"
#include "async/run_blocking.hpp"
#include "async/spawned_task.hpp"
#include "async/watch_channel.hpp"
#include "media_test_support.hpp"
#include "shutdown_signal.hpp"

namespace lumaris::service {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(WatchChannel, ReceiversSeeEachChangeOnceAndTheEndOfTheSender) {
    asio::io_context io;
    std::optional<WatchSender<int>> sender(std::in_place, 0);
    auto receiver = sender->subscribe();
    EXPECT_EQ(sender->receiver_count(), 1u);

    auto waiting = asio::co_spawn(io, receiver.changed(), asio::use_future);
    io.run_for(10ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    // Both sends happen while the context is not running, so the waiter resumes once, for both,
    // and finds only the newest value, 2.
    sender->send(1);
    sender->send(2);
    // An io_context that has run out of work stays stopped, and a later run_for would return at
    // once without this restart.
    io.restart();
    io.run_for(10ms);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(receiver.borrow(), 2);

    auto late = sender->subscribe();
    // The unseen 3 takes precedence over the sender's end: the first changed() is true, only the
    // second is false, and the value stays readable afterwards.
    sender->send(3);
    sender.reset();
    EXPECT_TRUE(run(io, late.changed()));
    EXPECT_FALSE(run(io, late.changed()));
    EXPECT_EQ(late.borrow(), 3);
}

// Gives the wait a result that can be raced. The wakeup is held by reference, so it must outlive
// the coroutine.
asio::awaitable<bool> woken(AsyncWakeup& wakeup) {
    co_await wakeup.wait();
    co_return true;
}

TEST(AsyncWakeup, AWakeUpAfterACancelledWaitIsNotLost) {
    asio::io_context io;
    AsyncWakeup wakeup(io.get_executor());
    EXPECT_EQ(run(io, first_of(woken(wakeup), sleep_for(1ms))).index(), 1u);
    // Nobody is waiting at this point, so the notification has to be stored for the next wait
    // instead of going to the one that timed out.
    wakeup.notify();
    EXPECT_EQ(run(io, first_of(woken(wakeup), sleep_for(1s))).index(), 0u);

    // Two notifications without a waiter leave one stored wake-up: the first race takes it, and
    // the second runs into its 5 ms limit.
    wakeup.notify();
    wakeup.notify();
    EXPECT_EQ(run(io, first_of(woken(wakeup), sleep_for(1s))).index(), 0u);
    EXPECT_EQ(run(io, first_of(woken(wakeup), sleep_for(5ms))).index(), 1u) << "wake-ups coalesce";
}

// The result is true however the wait ended, so index 0 in a race covers both a sent value and a
// sender that went away.
asio::awaitable<bool> shutdown_changed(ShutdownReceiver& receiver) {
    co_await receiver.changed();
    co_return true;
}

TEST(ShutdownSignal, ASendAfterACancelledWaitIsNotLost) {
    asio::io_context io;
    ShutdownSender sender;
    auto receiver = sender.subscribe(io.get_executor());
    EXPECT_EQ(run(io, first_of(shutdown_changed(receiver), sleep_for(1ms))).index(), 1u);
    sender.send(true);
    EXPECT_EQ(run(io, first_of(shutdown_changed(receiver), sleep_for(1s))).index(), 0u);
    EXPECT_TRUE(receiver.shutdown_requested());

    // This receiver subscribes after the send. Both receivers must still wake when the sender is
    // destroyed, the first one although it has already seen the shutdown value.
    auto late = sender.subscribe(io.get_executor());
    { ShutdownSender gone = std::move(sender); }
    EXPECT_EQ(run(io, first_of(shutdown_changed(receiver), sleep_for(1s))).index(), 0u) << "the sender went";
    EXPECT_EQ(run(io, first_of(shutdown_changed(late), sleep_for(1s))).index(), 0u);
}

// Structured bindings live until the test ends, so one half is ended early by moving it into a
// local of an inner block.
TEST(Oneshot, DeliversOneValueOrTellsThatNoneWillCome) {
    asio::io_context io;
    auto [sender, receiver] = make_oneshot<std::string>();
    auto waiting = asio::co_spawn(io, receiver.receive(), asio::use_future);
    io.run_for(5ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    // Sending consumes the sender, hence the move: one channel carries at most one value.
    std::move(sender).send("answer");
    io.restart();
    io.run_for(5ms);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "answer");

    auto [dropped, unanswered] = make_oneshot<int>();
    { auto gone = std::move(dropped); }
    // A destroyed sender ends the wait with nullopt, so the receiver does not hang on an answer
    // that cannot come.
    EXPECT_EQ(run(io, unanswered.receive()), std::nullopt);

    auto [orphan, receiver_gone] = make_oneshot<int>();
    { auto gone = std::move(receiver_gone); }
    EXPECT_FALSE(orphan.receiver_alive());
}

TEST(RunBlocking, AnswersTheWorksResultOrTheTextOfItsFailure) {
    asio::io_context io;
    asio::thread_pool pool(1);
    const auto caller = std::this_thread::get_id();
    // The test's thread drives the io_context, so true proves that the work ran on the pool and
    // that only its result came back.
    auto answered =
        run(io, run_blocking(pool.get_executor(), [caller] { return std::this_thread::get_id() != caller; }));
    EXPECT_EQ(answered, true);
    // An exception in the work does not reach the awaiting coroutine as a throw; its text becomes
    // the error of the result.
    auto failed =
        run(io, run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("guard fell over"); }));
    EXPECT_EQ(failed, std::unexpected(std::string("guard fell over")));
    pool.join();
}

// The semaphore is taken by value, and the copy draws on the same units as the original. The
// permit is a local, so its units go back when the coroutine ends, while order records who was
// granted first and must outlive the call.
asio::awaitable<std::size_t> take(AsyncSemaphore semaphore, std::size_t count, std::vector<std::size_t>* order) {
    auto permit = co_await semaphore.acquire(count);
    order->push_back(count);
    co_return permit.count();
}

TEST(AsyncSemaphore, WaitersAreServedInOrderAndACancelledOneStepsAside) {
    asio::io_context io;
    AsyncSemaphore semaphore(10);
    std::vector<std::size_t> order;
    // Leaves 2 of the 10 units free: too few for the request for 5, enough for the request for 1.
    std::optional<AsyncSemaphore::Permit> held(run(io, semaphore.acquire(8)));

    auto large = asio::co_spawn(io, take(semaphore, 5, &order), asio::use_future);
    auto small = asio::co_spawn(io, take(semaphore, 1, &order), asio::use_future);
    io.restart();
    io.run_for(10ms);
    EXPECT_TRUE(order.empty()) << "the small request must not overtake the large one";
    // With all 10 units back, 5 and then 1 are granted. Both permits end with their coroutines,
    // which is why 10 are available again below.
    held.reset();
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(order, (std::vector<std::size_t>{5, 1}));
    EXPECT_EQ(semaphore.available(), 10u);

    held.emplace(run(io, semaphore.acquire(10)));
    // With no unit free, the request for 4 queues and is given up after 5 ms. If it kept its place
    // or its units, the request for all 10 below could not be granted.
    const auto timed_out = run(io, first_of(semaphore.acquire(4), sleep_for(5ms)));
    EXPECT_EQ(timed_out.index(), 1u);
    held.reset();
    EXPECT_EQ(run(io, take(semaphore, 10, &order)), 10u);
}

TEST(BoundedQueue, RefusesBeyondItsCapacityAndDrainsAfterTheSendersLeave) {
    asio::io_context io;
    auto [sender, receiver] = make_bounded_queue<int>(2);
    EXPECT_EQ(sender.try_send(1), QueueSendResult::Sent);
    EXPECT_EQ(sender.try_send(2), QueueSendResult::Sent);
    EXPECT_EQ(sender.try_send(3), QueueSendResult::Full);

    // The queue holds 1 and 2, so this send has to wait, whereas try_send refused the 3 outright.
    // Receiving the 1 makes room and lets the send finish.
    auto waiting = asio::co_spawn(io, sender.send(4), asio::use_future);
    io.run_for(10ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(run(io, receiver.receive()), 1);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    { auto gone = std::move(sender); }
    // Values already queued survive the sender: 2 and 4 still arrive, and only then does nullopt
    // report the end.
    EXPECT_EQ(run(io, receiver.receive()), 2);
    EXPECT_EQ(run(io, receiver.receive()), 4);
    EXPECT_EQ(run(io, receiver.receive()), std::nullopt);

    auto [watched, polled] = make_bounded_queue<int>(1);
    auto watcher = std::make_shared<AsyncWakeup>(io.get_executor());
    // The watcher is notified both when a value arrives and when the sender leaves, so a poller
    // needs try_receive after waking to tell which it was.
    polled.watch(watcher);
    EXPECT_EQ(polled.try_receive(), std::unexpected(QueueReceiveStatus::Empty));
    EXPECT_EQ(watched.try_send(5), QueueSendResult::Sent);
    EXPECT_EQ(run(io, first_of(woken(*watcher), sleep_for(1s))).index(), 0u);
    EXPECT_EQ(polled.try_receive(), 5);
    { auto gone = std::move(watched); }
    EXPECT_EQ(run(io, first_of(woken(*watcher), sleep_for(1s))).index(), 0u);
    EXPECT_EQ(polled.try_receive(), std::unexpected(QueueReceiveStatus::Closed));

    auto [orphan, dropped] = make_bounded_queue<int>(1);
    { auto gone = std::move(dropped); }
    // Without a receiver the queue reports Closed although it has room, and the waiting form
    // returns false instead of blocking.
    EXPECT_EQ(orphan.try_send(1), QueueSendResult::Closed);
    EXPECT_FALSE(run(io, orphan.send(1)));
}

asio::awaitable<void> fail_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    throw std::runtime_error("capture callback vanished");
}

// One hour is far beyond the length of a test, so in practice only a cancellation ends this
// coroutine.
asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(SpawnedTask, JoinTellsAFailureFromACancellation) {
    asio::io_context io;
    const auto failing = SpawnedTask::spawn(io.get_executor(), fail_after(1ms));
    const auto waiting = SpawnedTask::spawn(io.get_executor(), wait_forever());
    // The context has not run yet, so the cancellation is requested before either task has made
    // progress. Joining a cancelled task gives nullopt, while a failed one gives its error text.
    waiting.cancel();
    EXPECT_EQ(run(io, waiting.join()), std::nullopt);
    EXPECT_EQ(run(io, failing.join()), std::optional<std::string>("task failed: capture callback vanished"));
}

}  // namespace
}  // namespace lumaris::service
