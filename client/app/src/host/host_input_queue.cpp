/*
 * Turns each injector call into a closure holding its arguments by value and runs it on one worker
 * thread. The inject methods go through queue, which appends under the mutex and wakes run; run
 * takes the front entry and calls it on the target. The mutex guards the deque, the count of text
 * units and the stop flag.
 */
#include "host/host_input_queue.hpp"

#include "host/host_service_log.hpp"

namespace lumaris::app {

// thread_ is declared last, so the mutex, condition and deque that run uses exist before it
// starts.
HostInputQueue::HostInputQueue(HostInputInjector& target) : target_(target), thread_([this] { run(); }) {}

HostInputQueue::~HostInputQueue() {
    {
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void HostInputQueue::injectMouseMove(std::int32_t x, std::int32_t y, bool absolute) {
    queue([=](HostInputInjector& target) { target.injectMouseMove(x, y, absolute); });
}

void HostInputQueue::injectMouseMoveScaled(std::int32_t x, std::int32_t y, std::int32_t sourceWidth,
                                           std::int32_t sourceHeight) {
    queue([=](HostInputInjector& target) { target.injectMouseMoveScaled(x, y, sourceWidth, sourceHeight); });
}

void HostInputQueue::injectMouseButton(std::int32_t button, bool pressed) {
    queue([=](HostInputInjector& target) { target.injectMouseButton(button, pressed); });
}

void HostInputQueue::injectKey(std::int32_t keyCode, std::int32_t scanCode, bool pressed) {
    queue([=](HostInputInjector& target) { target.injectKey(keyCode, scanCode, pressed); });
}

void HostInputQueue::injectMouseScroll2D(std::int32_t deltaX, std::int32_t deltaY) {
    queue([=](HostInputInjector& target) { target.injectMouseScroll2D(deltaX, deltaY); });
}

bool HostInputQueue::injectText(const QString& text) {
    return queue(
        [text](HostInputInjector& target) {
            // By now the caller has long been told true, so a refusal can only be logged.
            if (!target.injectText(text)) qCWarning(hostServiceLog) << kRemoteTextRefused;
        },
        text.size());
}

bool HostInputQueue::queue(Injection injection, qsizetype textUnits) {
    {
        std::lock_guard lock(mutex_);
        // Only texts are bounded; keys and clicks count 0 and always enter. With 262,000 of the
        // 262,144 units taken, a text of 144 fits and one of 145 is refused.
        if (textUnits > 0 && queuedTextUnits_ + textUnits > kMaxQueuedTextUnits) return false;
        injections_.emplace_back(std::move(injection), textUnits);
        queuedTextUnits_ += textUnits;
    }
    queued_.notify_one();
    return true;
}

void HostInputQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [this] { return stopping_ || !injections_.empty(); });
        // Empty after the wait means stopping, so the worker ends only once the queue is drained.
        if (injections_.empty()) return;
        auto [injection, textUnits] = std::move(injections_.front());
        injections_.pop_front();
        // Unlocked so that callers can go on queueing during a slow injection.
        lock.unlock();
        injection(target_);
        lock.lock();
        // Subtracted only after the injection, so a text still being typed counts towards the
        // bound.
        queuedTextUnits_ -= textUnits;
    }
}

}  // namespace lumaris::app
