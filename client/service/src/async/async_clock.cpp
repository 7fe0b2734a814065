/*
 * Supplies the process-wide steady clock, whose sleeps run on the executor of the coroutine that
 * awaits them.
 */
#include "async/async_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumaris::service {

namespace {

class SteadyAsyncClock final : public AsyncClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> sleep_until(time_point deadline) override {
        // The timer lives in the coroutine's frame until the wait ends; a deadline already past
        // completes without delay.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<AsyncClock> steady_async_clock() {
    static const auto clock = std::make_shared<SteadyAsyncClock>();
    return clock;
}

}  // namespace lumaris::service
