/*
 * Runs callbacks when their time limits expire, on one thread that sleeps until the earliest entry
 * of a map sorted by due time. arm adds entries and wakes that thread.
 */
#include "host_command_deadlines.hpp"

namespace lumaris::program {

HostCommandDeadlines::HostCommandDeadlines() : thread_([this](std::stop_token stop) { run(stop); }) {}

HostCommandDeadlines::~HostCommandDeadlines() = default;

void HostCommandDeadlines::arm(std::chrono::milliseconds limit, std::function<void()> onLate) {
    const Deadline due = std::chrono::steady_clock::now() + limit;
    {
        const std::scoped_lock lock(mutex_);
        pending_.emplace(due, std::move(onLate));
    }
    changed_.notify_one();
}

void HostCommandDeadlines::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (pending_.empty()) {
            changed_.wait(lock, stop, [this] { return !pending_.empty(); });
            continue;
        }
        // Copied, because the wait releases the lock and arm may then put an earlier entry first.
        const Deadline due = pending_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // Woken early by a limit that runs out sooner, or by the stop.
            changed_.wait_until(lock, stop, due, [this, due] { return pending_.begin()->first < due; });
            continue;
        }
        auto onLate = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        // The callback runs unlocked, so it may call arm itself.
        lock.unlock();
        onLate();
        // Destroys the callback's captures before the lock is taken again.
        onLate = nullptr;
        lock.lock();
    }
}

}  // namespace lumaris::program
