#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "async/async_clock.hpp"
#include "async/async_wakeup.hpp"

namespace lumaris::service::testing_support {

// A clock that stands still until a test moves it; moving it wakes every sleeper whose
// deadline it reached. Any thread may read or drive it.
class DrivenClock final : public AsyncClock {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    boost::asio::awaitable<void> sleep_until(time_point deadline) override {
        auto sleeper = std::make_shared<Sleeper>(deadline, co_await boost::asio::this_coro::executor);
        struct Leave {
            DrivenClock& clock;
            const std::shared_ptr<Sleeper>& sleeper;
            ~Leave() {
                std::lock_guard lock(clock.mutex_);
                std::erase(clock.sleepers_, sleeper);
            }
        } leave{*this, sleeper};
        {
            std::lock_guard lock(mutex_);
            if (now_ >= deadline) co_return;
            sleepers_.push_back(sleeper);
        }
        while (true) {
            co_await sleeper->wakeup.wait();
            std::lock_guard lock(mutex_);
            if (now_ >= deadline) co_return;
        }
    }

    void advance(std::chrono::nanoseconds step) {
        std::lock_guard lock(mutex_);
        now_ += std::chrono::duration_cast<time_point::duration>(step);
        for (const auto& sleeper : sleepers_) {
            if (now_ >= sleeper->deadline) sleeper->wakeup.notify();
        }
    }

    // Whether a task sleeps until `deadline` now: lets a test move the clock only once the wait
    // it means to end has begun.
    bool has_sleeper_until(time_point deadline) const {
        std::lock_guard lock(mutex_);
        return std::ranges::any_of(sleepers_, [&](const auto& sleeper) { return sleeper->deadline == deadline; });
    }

private:
    struct Sleeper {
        Sleeper(time_point deadline, boost::asio::any_io_executor executor)
            : deadline(deadline), wakeup(std::move(executor)) {}
        time_point deadline;
        AsyncWakeup wakeup;
    };

    mutable std::mutex mutex_;
    time_point now_ = time_point(std::chrono::hours(1));
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace lumaris::service::testing_support
