/*
 * Runs delayed work in deadline order, once from a thread of its own and once from whichever
 * thread advances a manual clock. Both sources keep a multimap sorted by deadline under a mutex,
 * take the earliest entry out under the lock and call it after unlocking, so work may schedule
 * more. The system source's thread shares its state with the object and sleeps until the first
 * deadline or a notification.
 */
#include "timer_source.hpp"

#include <algorithm>

namespace lumaris::platform {

struct SystemTimerSource::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
    bool stopping = false;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (due.empty()) {
                changed.wait(lock);
                continue;
            }
            const auto first = due.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                // Can end early, so the loop looks again: work added for 10 ms during a wait for
                // 50 ms becomes the new first entry.
                changed.wait_until(lock, first->first);
                continue;
            }
            auto work = std::move(first->second);
            due.erase(first);
            lock.unlock();
            work();
            lock.lock();
        }
    }
};

SystemTimerSource::SystemTimerSource() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { state->run(); });
}

// Work still pending is dropped without running; work already started is waited for, unless this
// is its own thread.
SystemTimerSource::~SystemTimerSource() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    // The last owner may be work running on the timer thread itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SystemTimerSource::schedule(std::chrono::nanoseconds delay, std::function<void()> work) {
    const auto deadline = std::chrono::steady_clock::now() + std::max(delay, std::chrono::nanoseconds::zero());
    std::lock_guard lock(state_->mutex);
    state_->due.emplace(deadline, std::move(work));
    state_->changed.notify_all();
}

void ManualTimerSource::schedule(std::chrono::nanoseconds delay, std::function<void()> work) {
    const auto deadline = clock_->now_ns() + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    std::lock_guard lock(mutex_);
    due_.emplace(deadline, std::move(work));
    changed_.notify_all();
}

// With a step of 10, work due at 5 that schedules 3 more runs again at 8, within this call.
void ManualTimerSource::advance(std::chrono::nanoseconds step) {
    const auto target = clock_->now_ns() + static_cast<std::uint64_t>(std::max<std::int64_t>(step.count(), 0));
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            const auto first = due_.begin();
            if (first == due_.end() || first->first > target) break;
            // Overdue work must not turn the clock back.
            if (first->first > clock_->now_ns()) clock_->set_ns(first->first);
            work = std::move(first->second);
            due_.erase(first);
        }
        work();
    }
    clock_->set_ns(target);
}

std::size_t ManualTimerSource::pending() const {
    std::lock_guard lock(mutex_);
    return due_.size();
}

void ManualTimerSource::discard_pending() {
    // Declared before the lock, so the discarded work is destroyed after the mutex is released.
    std::multimap<std::uint64_t, std::function<void()>> discarded;
    std::lock_guard lock(mutex_);
    discarded.swap(due_);
}

std::optional<std::chrono::nanoseconds> ManualTimerSource::next_due() const {
    const auto now = clock_->now_ns();
    std::lock_guard lock(mutex_);
    if (due_.empty()) return std::nullopt;
    const auto deadline = due_.begin()->first;
    return std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
}

bool ManualTimerSource::wait_for_pending(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return due_.size() >= count; });
}

}  // namespace lumaris::platform
