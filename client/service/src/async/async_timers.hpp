#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "async/first_of.hpp"

namespace lumaris::service {

// The monotonic time of coroutines and their sleeps. Injected, so that tests drive time.
class AsyncTimers {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~AsyncTimers() = default;

    virtual TimePoint now() const = 0;
    // Throws boost::system::system_error when cancelled.
    virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
};

// Sleeps on the steady clock with the caller's executor.
std::shared_ptr<AsyncTimers> steady_timers();

// The operation's result, or nothing once `deadline` has passed (the operation is then cancelled
// and waited for). T must be default-constructible.
template <typename T>
boost::asio::awaitable<std::optional<T>> before_deadline(std::shared_ptr<AsyncTimers> timers,
                                                         AsyncTimers::TimePoint deadline,
                                                         boost::asio::awaitable<T> operation) {
    auto expiry = [](std::shared_ptr<AsyncTimers> timers,
                     AsyncTimers::TimePoint deadline) -> boost::asio::awaitable<std::monostate> {
        co_await timers->sleep_until(deadline);
        co_return std::monostate{};
    };
    auto outcome = co_await first_of(std::move(operation), expiry(std::move(timers), deadline));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

}  // namespace lumaris::service
