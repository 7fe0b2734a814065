#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/async_clock.hpp"
#include "async/first_of.hpp"
#include "async/oneshot.hpp"
#include "gamestream_host_runtime/runtime_error.hpp"

namespace lumaris::service {

// How long the host waits for any one step of a clean-up, on which clock.
struct CleanupStepLimit {
    std::shared_ptr<AsyncClock> clock;
    std::chrono::milliseconds limit;
};

namespace cleanup_step_detail {

// Logs the step by name and answers what its clean-up records for it.
PortableGameStreamRuntimeError abandon(const std::string& name, std::chrono::milliseconds limit);

template <typename T>
using Outcome = std::variant<T, std::exception_ptr>;

template <typename T>
boost::asio::awaitable<void> run_step(boost::asio::awaitable<T> step, OneshotSender<Outcome<T>> reply) {
    std::exception_ptr failure;
    try {
        auto value = co_await std::move(step);
        std::move(reply).send(Outcome<T>(std::in_place_index<0>, std::move(value)));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    std::move(reply).send(Outcome<T>(std::in_place_index<1>, failure));
}

inline boost::asio::awaitable<std::monostate> expiry(std::shared_ptr<AsyncClock> clock,
                                                     AsyncClock::time_point deadline) {
    co_await clock->sleep_until(deadline);
    co_return std::monostate{};
}

}  // namespace cleanup_step_detail

// The step `call(owner)` as a coroutine that holds `owner` itself, so that it may outlive the
// clean-up that started it.
template <typename Owner, typename Call>
auto owning(Owner owner, Call call)
    -> boost::asio::awaitable<typename std::invoke_result_t<Call&, Owner&>::value_type> {
    co_return co_await call(owner);
}

// Runs `step` as a task of its own and waits for it at most the limit. A step that outlives the
// limit is logged by name and left to end by itself: it must own what it uses (see `owning`),
// since the clean-up goes on without it and releases the rest. The step's result, or the failure
// its clean-up records for an abandoned step; an exception that ended the step is thrown here.
template <typename T>
boost::asio::awaitable<std::expected<T, PortableGameStreamRuntimeError>> bounded_cleanup_step(
    std::string name, CleanupStepLimit bound, boost::asio::awaitable<T> step) {
    using Outcome = cleanup_step_detail::Outcome<T>;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [reply, receiver] = make_oneshot<Outcome>();
    boost::asio::co_spawn(executor, cleanup_step_detail::run_step(std::move(step), std::move(reply)),
                          boost::asio::detached);
    const auto deadline = bound.clock->now() + bound.limit;
    auto waited = co_await first_of(receiver.receive(), cleanup_step_detail::expiry(bound.clock, deadline));
    if (waited.index() == 1) co_return std::unexpected(cleanup_step_detail::abandon(name, bound.limit));
    auto outcome = std::get<0>(std::move(waited));
    if (!outcome) throw std::runtime_error(name + " ended without a result");
    if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
    co_return std::get<0>(std::move(*outcome));
}

}  // namespace lumaris::service
