/*
 * Runs each queue's work in order on shared dispatch threads without giving a queue a thread of
 * its own. Queuing work hands run_pending to the dispatch threads only when no runner is active
 * and the queue is not suspended; that runner then takes pieces until none is left or a suspension
 * begins. The running_ flag, changed only under the mutex, keeps a queue to one runner at a time.
 */
#include "serial_queue.hpp"

#include <future>

#include "dispatch_threads.hpp"

namespace lumaris::platform {
namespace {

thread_local const SerialQueue* t_current_queue = nullptr;

}  // namespace

void SerialQueue::async(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(work));
    // An active runner will find the new piece, because it checks for pending work and clears
    // running_ under this same lock.
    if (running_ || suspensions_ > 0) return;
    running_ = true;
    DispatchThreads::instance().submit([self = shared_from_this()] { self->run_pending(); });
}

void SerialQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) {
    // The timer holds the queue weakly: the queue holds the timer source, so a strong reference
    // would keep both alive for as long as the work is pending.
    timers_->schedule(delay, [weak = weak_from_this(), work = std::move(work)]() mutable {
        // The work joins the queue only when the timer fires, so it runs behind whatever was
        // queued in the meantime.
        if (const auto self = weak.lock()) self->async(std::move(work));
    });
}

void SerialQueue::drain() {
    std::promise<void> done;
    // The marker runs after all earlier work, so its turn means that work is done. On a suspended
    // queue the wait lasts until the queue is resumed.
    async([&done] { done.set_value(); });
    done.get_future().wait();
}

bool SerialQueue::is_current() const {
    return t_current_queue == this;
}

void SerialQueue::suspend() {
    std::lock_guard lock(mutex_);
    ++suspensions_;
}

void SerialQueue::resume() {
    std::lock_guard lock(mutex_);
    // A resume without a suspension does nothing. After two suspends the first resume lowers the
    // count from 2 to 1 and returns; the second reaches 0 and may start a runner.
    if (suspensions_ == 0 || --suspensions_ > 0) return;
    if (running_ || pending_.empty()) return;
    running_ = true;
    DispatchThreads::instance().submit([self = shared_from_this()] { self->run_pending(); });
}

void SerialQueue::run_pending() {
    // The previous value is put back at the end, so is_current() stays right for an outer queue if
    // this runs inside its work.
    const auto* outer = t_current_queue;
    t_current_queue = this;
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || suspensions_ > 0) {
                running_ = false;
                break;
            }
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        // Runs without the lock, so the work may itself queue more work, suspend or resume this
        // queue.
        work();
    }
    t_current_queue = outer;
}

std::shared_ptr<SerialQueue> Dispatch::make_queue(std::string label) {
    std::shared_ptr<SerialQueue> queue(new SerialQueue(std::move(label), timers_));
    std::lock_guard lock(mutex_);
    std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
    queues_.push_back(queue);
    return queue;
}

std::vector<std::shared_ptr<SerialQueue>> Dispatch::live_queues(std::string_view label) const {
    std::vector<std::shared_ptr<SerialQueue>> found;
    std::lock_guard lock(mutex_);
    for (const auto& weak : queues_) {
        if (auto queue = weak.lock(); queue && queue->label() == label) found.push_back(std::move(queue));
    }
    return found;
}

}  // namespace lumaris::platform
