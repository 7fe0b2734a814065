#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaris::platform {

// The threads that run the serial queues' work. Like the system's, they are shared and grow when
// every one of them is busy (work may block for a while: an encoder waiting for its output, an
// audio server flushing), up to a bound. A thread that was woken for a piece of work no longer
// counts as idle, so that work submitted before it wakes gets a thread of its own rather than
// waiting behind whatever the busy threads block on. Each bears `kThreadName`: a thread started
// from an audio server's loop (which queues the blocks it captured) would otherwise bear that
// loop's name for the life of the process.
class DispatchThreads {
public:
    static constexpr std::size_t kMaxThreads = 64;
    static constexpr char kThreadName[] = "lumaris-queue";

    // The process's threads; they live as long as the process.
    static DispatchThreads& instance();

    DispatchThreads() = default;
    // Lets the work already running finish; what is still queued is dropped.
    ~DispatchThreads();
    DispatchThreads(const DispatchThreads&) = delete;
    DispatchThreads& operator=(const DispatchThreads&) = delete;

    void submit(std::function<void()> work);
    // Threads waiting for work that no submission has claimed yet.
    std::size_t idle() const;

private:
    void serve();

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> work_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t wakeups_ = 0;  // notifications sent and not yet taken by a waiting thread
    bool stopping_ = false;
};

}  // namespace lumaris::platform
