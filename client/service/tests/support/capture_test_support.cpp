/*
 * Runs the threads and keeps the records that capture tests rely on. ThreadedIo keeps two threads
 * inside one io_context until it is destroyed, eventually polls a condition from the calling
 * thread, and RecordingPublisher stores events under a mutex so that tests can read copies while
 * publications are running.
 */
#include "capture_test_support.hpp"

#include <algorithm>
#include <variant>

namespace lumaris::service::testing_support {

ThreadedIo::ThreadedIo() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

ThreadedIo::~ThreadedIo() {
    // The context is stopped without waiting for pending work, and the threads are joined before
    // io_ goes away beneath them.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is checked after the condition, so the condition is tried at least once
        // even with a zero limit.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

boost::asio::awaitable<void> RecordingPublisher::publish(GameStreamCaptureEvent event) {
    const bool video = std::holds_alternative<GameStreamVideoFrame>(event);
    {
        // The lock ends before the gate is awaited, since the coroutine may resume on another
        // thread. Video is counted before the failure check and the gate, so held and failed
        // publications count as started.
        std::lock_guard lock(mutex_);
        if (video) ++video_started_;
        if (failure_) throw std::runtime_error(*failure_);
    }
    if (video) co_await video_gate_.pass();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void RecordingPublisher::throw_on_publish(std::string what) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(what);
}

std::vector<GameStreamCaptureEvent> RecordingPublisher::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t RecordingPublisher::video_started() const {
    std::lock_guard lock(mutex_);
    return video_started_;
}

std::size_t RecordingPublisher::count(bool video) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [video](const auto& event) {
        return std::holds_alternative<GameStreamVideoFrame>(event) == video;
    }));
}

}  // namespace lumaris::service::testing_support
