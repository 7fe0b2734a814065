#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace lumaris::service {

// A monotonic clock that coroutines can also sleep on, so that a task's readings and its timed
// waits agree and tests can drive both.
class AsyncClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~AsyncClock() = default;

    virtual time_point now() const = 0;
    // Completes once `now()` has reached `deadline`. Throws boost::system::system_error when
    // cancelled.
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// The steady clock with asio timers.
std::shared_ptr<AsyncClock> steady_async_clock();

}  // namespace lumaris::service
