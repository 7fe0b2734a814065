/*
 * Chains operations through events: each `run` waits for the event of the one queued before it and
 * sets its own when done. `tail_` is the newest link.
 */
#include "host/host_serial_queue.hpp"

#include <exception>

namespace lumaris::app {

QCoro::Task<> HostSerialQueue::run(Operation operation) {
    const std::shared_ptr<AsyncEvent> previous = tail_;
    const auto mine = std::make_shared<AsyncEvent>();
    // `restart` replaces the epoch pointer, so an operation from before it leaves the new count
    // and tail alone.
    const std::shared_ptr<int> epoch = epoch_;
    tail_ = mine;
    ++queued_;
    if (previous) co_await previous->wait();
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (epoch == epoch_) {
        --queued_;
        if (tail_ == mine) tail_.reset();
    }
    // Set even after a failure, and before the rethrow; otherwise everything queued behind would
    // wait forever.
    mine->set();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> HostSerialQueue::waitUntilIdle() {
    // Checked again after each wait, because more operations may have been queued meanwhile.
    while (tail_) {
        const std::shared_ptr<AsyncEvent> last = tail_;
        co_await last->wait();
    }
}

void HostSerialQueue::restart() {
    tail_.reset();
    queued_ = 0;
    epoch_ = std::make_shared<int>(0);
}

}  // namespace lumaris::app
