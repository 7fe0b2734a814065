#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lumaris::service {

// Wakes one waiting coroutine from any thread. Wake-ups coalesce, and one given before the
// wait begins is not lost, so a waiter can register under its owner's lock, unlock, then wait.
class AsyncWakeup {
public:
    explicit AsyncWakeup(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

    void notify() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        channel_.try_send(boost::system::error_code{});
    }

    // Throws boost::system::system_error when the wait is cancelled.
    boost::asio::awaitable<void> wait() {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (std::exchange(pending_, false)) co_return;
            }
            const auto [error] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) {
                // A cancelled receive leaves the channel refusing sends until the next receive
                // begins; the flag keeps what came meanwhile, and the channel starts over.
                channel_.reset();
                throw boost::system::system_error(error);
            }
        }
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The coroutines waiting on one condition; guarded by the owner's lock.
class AsyncWaiters {
public:
    void add(std::shared_ptr<AsyncWakeup> waiter) { waiters_.push_back(std::move(waiter)); }
    void remove(const std::shared_ptr<AsyncWakeup>& waiter) { std::erase(waiters_, waiter); }
    void notify_all() const {
        for (const auto& waiter : waiters_) waiter->notify();
    }

private:
    std::vector<std::shared_ptr<AsyncWakeup>> waiters_;
};

}  // namespace lumaris::service
