#include "dispatch_threads.hpp"

#include <pthread.h>

namespace lumaris::platform {

DispatchThreads& DispatchThreads::instance() {
    static auto* threads = new DispatchThreads();
    return *threads;
}

DispatchThreads::~DispatchThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.clear();
    }
    available_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void DispatchThreads::submit(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    if (idle_ > 0) {
        --idle_;
        ++wakeups_;
        available_.notify_one();
    } else if (threads_.size() < kMaxThreads) {
        threads_.emplace_back([this] { serve(); });
    }
    // At the bound the work waits for the next thread that finishes.
}

std::size_t DispatchThreads::idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void DispatchThreads::serve() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (work_.empty()) {
            ++idle_;
            available_.wait(lock, [this] { return wakeups_ > 0 || stopping_; });
            if (stopping_) break;
            --wakeups_;
            continue;
        }
        auto work = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

}  // namespace lumaris::platform
