#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "timer_source.hpp"

namespace lumaris::platform {

// A serial dispatch queue: work runs one piece at a time, in the order it was queued, on the
// process's dispatch threads. Any thread may queue work.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    const std::string& label() const { return label_; }

    void async(std::function<void()> work);
    // Queues the work once `delay` has passed on the queue's timer source, unless the queue is
    // gone by then.
    void after(std::chrono::nanoseconds delay, std::function<void()> work);
    // Waits until everything queued before the call has run. Never call it from this queue.
    void drain();
    // Whether the calling thread is running work of this queue.
    bool is_current() const;

    // Work queued while the queue is suspended waits until it is resumed; the piece running
    // when it is suspended completes. Suspensions nest.
    void suspend();
    void resume();

private:
    friend class Dispatch;
    SerialQueue(std::string label, std::shared_ptr<TimerSource> timers)
        : label_(std::move(label)), timers_(std::move(timers)) {}

    void run_pending();

    const std::string label_;
    const std::shared_ptr<TimerSource> timers_;
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool running_ = false;  // a dispatch thread owns the queue
    std::uint32_t suspensions_ = 0;
};

// Makes serial queues whose delayed work goes through one timer source, and keeps track of the
// live ones so that tests can reach a queue by its label.
class Dispatch {
public:
    explicit Dispatch(std::shared_ptr<TimerSource> timers) : timers_(std::move(timers)) {}

    std::shared_ptr<SerialQueue> make_queue(std::string label);
    std::vector<std::shared_ptr<SerialQueue>> live_queues(std::string_view label) const;
    TimerSource& timers() const { return *timers_; }

private:
    const std::shared_ptr<TimerSource> timers_;
    mutable std::mutex mutex_;
    mutable std::vector<std::weak_ptr<SerialQueue>> queues_;
};

}  // namespace lumaris::platform
