#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "async/async_semaphore.hpp"

namespace lumaris::service {

// A value reached only under an asynchronous lock, which may be held across waits.
template <typename T>
class AsyncGuarded {
public:
    class Lock {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Gives the lock up early.
        void unlock() { guard_ = {}; }

    private:
        friend class AsyncGuarded;
        Lock(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}

        AsyncMutex::Guard guard_;
        T* value_;
    };

    template <typename... Args>
    explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Throws boost::system::system_error when cancelled, having taken nothing.
    boost::asio::awaitable<Lock> lock() { co_return Lock(co_await mutex_.lock(), &value_); }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace lumaris::service
