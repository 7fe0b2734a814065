#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "async/async_wakeup.hpp"

// A single-value channel: one sender replaces the value, any number of receivers read the
// latest one and wait for changes. Dropping the sender closes the channel; the value stays
// readable. Safe to use from several threads.
namespace lumaris::service {

namespace watch_detail {

template <typename T>
struct State {
    explicit State(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t receivers = 0;
    AsyncWaiters waiters;
};

}  // namespace watch_detail

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    ~WatchReceiver() {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // The latest value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Whether `changed` would complete at once: a value this receiver has not seen is there, or
    // the channel closed. Marks nothing seen.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_ || state_->closed;
    }

    // Waits for a value this receiver has not seen yet and marks it seen. Answers false when
    // the channel closed with nothing new. Throws boost::system::system_error when cancelled.
    boost::asio::awaitable<bool> changed() {
        const auto executor = co_await boost::asio::this_coro::executor;
        std::shared_ptr<AsyncWakeup> wakeup;
        struct Unregister {
            watch_detail::State<T>& state;
            const std::shared_ptr<AsyncWakeup>& wakeup;
            ~Unregister() {
                if (!wakeup) return;
                std::lock_guard lock(state.mutex);
                state.waiters.remove(wakeup);
            }
        } unregister{*state_, wakeup};
        while (true) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->closed) co_return false;
                if (!wakeup) {
                    wakeup = std::make_shared<AsyncWakeup>(executor);
                    state_->waiters.add(wakeup);
                }
            }
            co_await wakeup->wait();
        }
    }

private:
    template <typename>
    friend class WatchSender;

    WatchReceiver(std::shared_ptr<watch_detail::State<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    std::shared_ptr<watch_detail::State<T>> state_;
    std::uint64_t seen_;
};

template <typename T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<watch_detail::State<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) = delete;
    ~WatchSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.notify_all();
    }

    // Replaces the value and wakes every waiting receiver.
    void send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.notify_all();
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::uint64_t version = 0;
        {
            std::lock_guard lock(state_->mutex);
            version = state_->version;
        }
        return WatchReceiver<T>(state_, version);
    }

private:
    std::shared_ptr<watch_detail::State<T>> state_;
};

}  // namespace lumaris::service
