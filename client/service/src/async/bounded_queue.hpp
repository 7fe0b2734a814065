#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/async_wakeup.hpp"

// A bounded first-in, first-out queue with any number of sending ends and one receiving
// end. Senders either give up at once when it is full (for threads that must not wait) or
// wait for room. When every sending end is gone the receiver still takes what is queued,
// then sees the end; when the receiving end is gone sends fail and the queued items go.
namespace lumaris::service {

enum class QueueSendResult { Sent, Full, Closed };
enum class QueueReceiveStatus { Empty, Closed };

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity);

namespace queue_detail {

template <typename T>
struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    bool sendable() const { return receiver_alive && items.size() < capacity; }

    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    AsyncWaiters receiver_waiters;
    AsyncWaiters sender_waiters;
    std::shared_ptr<AsyncWakeup> receiver_watcher;

    // Under the mutex: something changed that the receiving end waits for.
    void wake_receiver() const {
        receiver_waiters.notify_all();
        if (receiver_watcher) receiver_watcher->notify();
    }
};

// Registers a coroutine's wake-up with one of the queue's waiter lists until it leaves.
template <typename T>
class WaitRegistration {
public:
    WaitRegistration(State<T>& state, AsyncWaiters& waiters) : state_(state), waiters_(waiters) {}
    ~WaitRegistration() {
        if (!wakeup_) return;
        std::lock_guard lock(state_.mutex);
        waiters_.remove(wakeup_);
    }
    // Under the state's lock.
    const std::shared_ptr<AsyncWakeup>& ensure(const boost::asio::any_io_executor& executor) {
        if (!wakeup_) {
            wakeup_ = std::make_shared<AsyncWakeup>(executor);
            waiters_.add(wakeup_);
        }
        return wakeup_;
    }

private:
    State<T>& state_;
    AsyncWaiters& waiters_;
    std::shared_ptr<AsyncWakeup> wakeup_;
};

}  // namespace queue_detail

template <typename T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
    QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_receiver();
    }

    // Never waits; a refused item is dropped.
    QueueSendResult try_send(T item) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return QueueSendResult::Closed;
        if (state_->items.size() >= state_->capacity) return QueueSendResult::Full;
        push_locked(std::move(item));
        return QueueSendResult::Sent;
    }

    // Waits for room. Answers false (the item dropped) when the receiving end is gone. Throws
    // boost::system::system_error when cancelled; the item is then dropped.
    boost::asio::awaitable<bool> send(T item) {
        const auto executor = co_await boost::asio::this_coro::executor;
        queue_detail::WaitRegistration<T> registration(*state_, state_->sender_waiters);
        while (true) {
            std::shared_ptr<AsyncWakeup> wakeup;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) co_return false;
                if (state_->sendable()) {
                    push_locked(std::move(item));
                    co_return true;
                }
                wakeup = registration.ensure(executor);
            }
            co_await wakeup->wait();
        }
    }

    // Items queued and not yet received.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // The receiving end is gone: every send fails.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);

    explicit QueueSender(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    void push_locked(T item) {
        state_->items.push_back(std::move(item));
        state_->wake_receiver();
    }

    std::shared_ptr<queue_detail::State<T>> state_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    QueueReceiver& operator=(QueueReceiver&& other) = delete;
    ~QueueReceiver() {
        if (!state_) return;
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->receiver_watcher.reset();
        dropped.swap(state_->items);
        state_->sender_waiters.notify_all();
    }

    // The oldest item; nothing once every sending end is gone and the queue is empty. Throws
    // boost::system::system_error when cancelled, having taken nothing.
    boost::asio::awaitable<std::optional<T>> receive() {
        const auto executor = co_await boost::asio::this_coro::executor;
        queue_detail::WaitRegistration<T> registration(*state_, state_->receiver_waiters);
        while (true) {
            std::shared_ptr<AsyncWakeup> wakeup;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty()) {
                    std::optional<T> item(std::move(state_->items.front()));
                    state_->items.pop_front();
                    state_->sender_waiters.notify_all();
                    co_return item;
                }
                if (state_->senders == 0) co_return std::nullopt;
                wakeup = registration.ensure(executor);
            }
            co_await wakeup->wait();
        }
    }

    // The oldest item without waiting: Empty when none is queued, Closed when none is queued
    // and every sending end is gone.
    std::expected<T, QueueReceiveStatus> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) {
            return std::unexpected(state_->senders == 0 ? QueueReceiveStatus::Closed : QueueReceiveStatus::Empty);
        }
        T item(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->sender_waiters.notify_all();
        return item;
    }

    // Notifies `watcher` whenever an item arrives or the last sending end goes, for a receiver
    // that waits on several sources at once; replaces an earlier watcher.
    void watch(std::shared_ptr<AsyncWakeup> watcher) {
        std::lock_guard lock(state_->mutex);
        state_->receiver_watcher = std::move(watcher);
        if (!state_->items.empty() || state_->senders == 0) state_->receiver_watcher->notify();
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);

    explicit QueueReceiver(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<queue_detail::State<T>> state_;
};

// `capacity` items at most (at least 1).
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<queue_detail::State<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace lumaris::service
