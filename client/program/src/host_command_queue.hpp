#pragma once

#include <QThreadPool>

#include <chrono>
#include <functional>

namespace lumaris::program {

// The serial queue on which host commands reach liblumaris_native, one at a time in the order
// they were submitted, off the main thread. The host's answers are posted back to the main
// thread by the caller, so nothing queued here waits for the main thread.
class HostCommandQueue {
public:
    HostCommandQueue();
    ~HostCommandQueue();
    HostCommandQueue(const HostCommandQueue&) = delete;
    HostCommandQueue& operator=(const HostCommandQueue&) = delete;

    // Runs `work` after everything queued before it, without waiting for it.
    void dispatch(std::function<void()> work);
    // Runs `work` after everything queued before it and waits until it has run, at most `limit`;
    // false when the limit passed first.
    bool dispatchSync(std::function<void()> work, std::chrono::milliseconds limit);

private:
    QThreadPool* pool_;
    // After a wait gave up the pool is left to the process's end: its destructor would wait
    // again, unbounded.
    bool abandoned_ = false;
};

}  // namespace lumaris::program
