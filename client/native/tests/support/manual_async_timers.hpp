#pragma once

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "async/async_timers.hpp"
#include "async/async_wakeup.hpp"
#include "timer_source.hpp"

namespace lumaris::native::testing {

// Coroutine sleeps on the platform's manual timers, so that one clock drives the backend and the
// capture bridge. Keeps the length of every sleep asked for.
class ManualAsyncTimers final : public service::AsyncTimers {
public:
    ManualAsyncTimers(std::shared_ptr<platform::ManualTimerSource> timers, std::shared_ptr<platform::ManualClock> clock)
        : timers_(std::move(timers)), clock_(std::move(clock)) {}

    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(clock_->now_ns())); }

    boost::asio::awaitable<void> sleep_until(TimePoint deadline) override {
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
        const auto wakeup = std::make_shared<service::AsyncWakeup>(co_await boost::asio::this_coro::executor);
        const auto arm = [&] {
            timers_->schedule(deadline - now(), [weak = std::weak_ptr(wakeup)] {
                if (const auto woken = weak.lock()) woken->notify();
            });
        };
        if (now() < deadline) arm();
        // Recorded only once the wake is pending: a test that advances the clock as soon as it sees
        // the sleep would otherwise move it between reading the clock and scheduling, and the wake
        // would fall due a whole sleep later than the deadline.
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(length);
        }
        while (now() < deadline) {
            co_await wakeup->wait();
            if (now() < deadline) arm();
        }
    }

    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::shared_ptr<platform::ManualTimerSource> timers_;
    std::shared_ptr<platform::ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace lumaris::native::testing
