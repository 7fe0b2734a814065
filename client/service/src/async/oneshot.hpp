#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/async_wakeup.hpp"

// A reply of one value from one sender to one receiver, across threads. A sender that goes
// away without sending closes the reply, and its receiver learns that nothing will come.
namespace lumaris::service {

namespace oneshot_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
    bool receiver_alive = true;
    std::shared_ptr<AsyncWakeup> waiter;

    // Under the mutex.
    void wake() const {
        if (waiter) waiter->notify();
    }
};

}  // namespace oneshot_detail

template <typename T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Hands the value over; dropped when the receiver is gone.
    void send(T value) && {
        const auto state = std::exchange(state_, nullptr);
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) return;
        state->value.emplace(std::move(value));
        state->closed = true;
        state->wake();
    }

    bool receiver_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    void close() {
        // The state may go with this reference: it must outlive the lock on its mutex.
        const auto state = std::exchange(state_, nullptr);
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->closed = true;
        state->wake();
    }

    std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) = delete;
    ~OneshotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->value.reset();
    }

    // The value, or nothing when the sender went away without one. Throws
    // boost::system::system_error when cancelled.
    boost::asio::awaitable<std::optional<T>> receive() {
        const auto state = state_;
        const auto executor = co_await boost::asio::this_coro::executor;
        while (true) {
            std::shared_ptr<AsyncWakeup> waiter;
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) co_return std::exchange(state->value, std::nullopt);
                if (!state->waiter) state->waiter = std::make_shared<AsyncWakeup>(executor);
                waiter = state->waiter;
            }
            co_await waiter->wait();
        }
    }

private:
    std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<oneshot_detail::State<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace lumaris::service
