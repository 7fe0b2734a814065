/*
 * Keeps the free permits and a queue of waiters in one state shared by semaphore copies, permits
 * and suspended coroutines. Releasing only wakes the head of the queue; the woken coroutine takes
 * its permits itself under the mutex, then wakes the next.
 */
#include "async/async_semaphore.hpp"

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

#include "async/async_wakeup.hpp"

namespace lumaris::service {

struct AsyncSemaphore::State {
    struct Waiter {
        std::size_t count;
        std::shared_ptr<AsyncWakeup> wakeup;
    };

    explicit State(std::size_t permits) : available(permits) {}

    // Under the mutex: the head of the queue (or a newcomer to an empty queue) takes its
    // permits when enough are free.
    void wake_head() {
        if (!waiters.empty() && waiters.front().count <= available) waiters.front().wakeup->notify();
    }

    std::mutex mutex;
    std::size_t available;
    std::deque<Waiter> waiters;
};

// The source is left with no state and a count of 0, so its destructor gives nothing back twice.
AsyncSemaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

AsyncSemaphore::Permit::~Permit() {
    release();
}

void AsyncSemaphore::Permit::release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->available += std::exchange(count_, 0);
    state_->wake_head();
    state_.reset();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t count) {
    // A copy of its own keeps the state alive while suspended, even if the semaphore goes.
    const auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        // Free permits are not enough: with others queued, a newcomer would overtake them.
        if (state->waiters.empty() && state->available >= count) {
            state->available -= count;
            co_return Permit(state, count);
        }
    }
    const auto wakeup = std::make_shared<AsyncWakeup>(co_await boost::asio::this_coro::executor);
    bool queued = true;
    struct Dequeue {
        State& state;
        const std::shared_ptr<AsyncWakeup>& wakeup;
        const bool& queued;
        // Runs when a cancelled wait throws. Removing the head may let the next in: with 3 free, a
        // head wanting 5 blocks one wanting 2 until it leaves.
        ~Dequeue() {
            if (!queued) return;
            std::lock_guard lock(state.mutex);
            std::erase_if(state.waiters, [&](const State::Waiter& waiter) { return waiter.wakeup == wakeup; });
            state.wake_head();
        }
    } dequeue{*state, wakeup, queued};
    {
        std::lock_guard lock(state->mutex);
        state->waiters.push_back({count, wakeup});
        // Permits may have come back since the first check, so the queue is looked at again.
        state->wake_head();
    }
    while (true) {
        co_await wakeup->wait();
        std::lock_guard lock(state->mutex);
        // A wake-up is only a hint, so position and count are checked anew.
        if (state->waiters.front().wakeup != wakeup || state->available < count) continue;
        state->available -= count;
        state->waiters.pop_front();
        queued = false;
        // One release can serve several: of 3 permits, a first waiter takes 1 and the second gets
        // its 2.
        state->wake_head();
        co_return Permit(state, count);
    }
}

}  // namespace lumaris::service
