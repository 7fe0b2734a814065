#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "upnp/supervisor_clock.hpp"

namespace lumaris::service::testing_support {

// A supervisor clock that stands still: the supervisor's sleeps last until the test ends them,
// and each ended sleep moves the clock on by exactly the period the supervisor asked for.
class DrivenSupervisorClock final : public upnp::SupervisorClock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::time_point(monotonic_now().time_since_epoch());
    }

    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& woken, std::chrono::nanoseconds period,
                  const std::function<bool()>& stop) override {
        std::uint64_t sleep = 0;
        {
            std::lock_guard own(mutex_);
            sleep = ++sleeps_begun_;
            sleeping_ = Sleeping{.woken = &woken, .mutex = lock.mutex(), .period = period, .number = sleep};
        }
        changed_.notify_all();
        woken.wait(lock, [&] { return stop() || sleeps_ended_.load() >= sleep; });
        {
            std::lock_guard own(mutex_);
            sleeping_.reset();
        }
        return stop();
    }

    // The period of the supervisor's next sleep, once it has begun; throws after `limit`.
    std::chrono::nanoseconds next_sleep(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return sleeping_ && sleeping_->number > seen_; })) {
            throw std::runtime_error("the supervisor did not go to sleep");
        }
        seen_ = sleeping_->number;
        return sleeping_->period;
    }

    // Ends the current sleep as if its whole period had passed.
    void end_sleep() {
        Sleeping current;
        {
            std::lock_guard lock(mutex_);
            if (!sleeping_) throw std::runtime_error("the supervisor is not sleeping");
            current = *sleeping_;
            now_ += current.period;
        }
        sleeps_ended_.store(current.number);
        std::lock_guard lock(*current.mutex);
        current.woken->notify_all();
    }

    // Sleeps until the supervisor sleeps next, then ends that sleep; answers its period.
    std::chrono::nanoseconds pass_next_sleep() {
        const auto period = next_sleep();
        end_sleep();
        return period;
    }

    void advance(std::chrono::nanoseconds step) {
        std::lock_guard lock(mutex_);
        now_ += step;
    }

private:
    struct Sleeping {
        std::condition_variable* woken = nullptr;
        std::mutex* mutex = nullptr;
        std::chrono::nanoseconds period{};
        std::uint64_t number = 0;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    std::optional<Sleeping> sleeping_;
    std::uint64_t sleeps_begun_ = 0;
    std::uint64_t seen_ = 0;
    std::atomic<std::uint64_t> sleeps_ended_{0};
};

}  // namespace lumaris::service::testing_support
