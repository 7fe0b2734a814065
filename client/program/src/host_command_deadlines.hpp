#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lumaris::program {

// The time limits of host commands, kept by a thread of their own: a limit runs out on time
// however long the main thread is held, so that a command is timed where it runs and never by the
// loop that waits for its answer. Thread-safe.
class HostCommandDeadlines {
public:
    HostCommandDeadlines();
    // Stops the thread; limits that have not run out yet are dropped with their callbacks.
    ~HostCommandDeadlines();
    HostCommandDeadlines(const HostCommandDeadlines&) = delete;
    HostCommandDeadlines& operator=(const HostCommandDeadlines&) = delete;

    // Calls `onLate` on the deadline thread once `limit` has passed from now.
    void arm(std::chrono::milliseconds limit, std::function<void()> onLate);

private:
    using Deadline = std::chrono::steady_clock::time_point;

    void run(const std::stop_token& stop);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::multimap<Deadline, std::function<void()>> pending_;
    // Last: it starts once the members it uses exist, and stops before they go.
    std::jthread thread_;
};

}  // namespace lumaris::program
