#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "dispatch_threads.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// Waits, within a bound, until the pool has exactly `count` idle threads.
bool settlesAtIdle(const DispatchThreads& threads, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (threads.idle() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One thread blocks (an audio server flushing), one waits for work. Two pieces of work submitted
// back to back must not share the waiting thread: the first holds it until the second has
// started, which it can do only on a thread of its own.
TEST(DispatchThreadsTest, WorkSubmittedBeforeAWokenThreadRunsGetsAThreadOfItsOwn) {
    DispatchThreads threads;
    std::promise<void> releaseBlocked;
    auto blockedReleased = releaseBlocked.get_future().share();
    threads.submit([blockedReleased] { blockedReleased.wait(); });
    std::promise<void> warmedUp;
    threads.submit([&] { warmedUp.set_value(); });
    ASSERT_EQ(warmedUp.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(settlesAtIdle(threads, 1));

    std::promise<void> secondStarted;
    auto secondStartedFuture = secondStarted.get_future();
    std::promise<bool> firstSawSecond;
    threads.submit([&] { firstSawSecond.set_value(secondStartedFuture.wait_for(5s) == std::future_status::ready); });
    threads.submit([&] { secondStarted.set_value(); });

    auto answer = firstSawSecond.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get()) << "the second piece of work waited behind the first";
    releaseBlocked.set_value();
}

TEST(DispatchThreadsTest, ThreadsAreReusedOnceTheyAreIdle) {
    DispatchThreads threads;
    for (int round = 0; round < 20; ++round) {
        std::promise<void> ran;
        threads.submit([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(settlesAtIdle(threads, 1)) << "round " << round << " started another thread";
    }
}

// Work queued from another library's thread (an audio server's loop hands its captured blocks to
// a queue) may start a dispatch thread there: it bears the dispatch threads' name, not that
// thread's, which would outlive it under its name.
TEST(DispatchThreadsTest, AThreadStartedFromAnotherLibrarysThreadBearsTheDispatchName) {
    DispatchThreads threads;
    std::promise<std::string> name;
    std::thread audioLoop([&] {
        pthread_setname_np(pthread_self(), "threaded-ml");
        threads.submit([&] {
            std::array<char, 16> own{};
            pthread_getname_np(pthread_self(), own.data(), own.size());
            name.set_value(own.data());
        });
    });
    audioLoop.join();
    auto named = name.get_future();
    ASSERT_EQ(named.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(named.get(), DispatchThreads::kThreadName);
}

}  // namespace
}  // namespace lumaris::platform
