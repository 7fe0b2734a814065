/*
 * Supplies one shared timer source on the steady clock, each sleep being an asio timer of its own.
 */
#include "async/async_timers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumaris::service {
namespace {

class SteadyTimers final : public AsyncTimers {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> sleep_until(TimePoint deadline) override {
        // Bound to the awaiting coroutine's executor, so the sleep resumes there and no executor
        // needs to be stored.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<AsyncTimers> steady_timers() {
    static const auto timers = std::make_shared<SteadyTimers>();
    return timers;
}

}  // namespace lumaris::service
