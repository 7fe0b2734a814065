#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>
#include <variant>

namespace lumaris::service {

// Runs both operations and answers the result of whichever ends first, after cancelling the
// other and waiting for it to leave; an exception of the first to end is rethrown. Both run
// on the caller's executor (serialised when that is a strand). Results must be
// default-constructible.
template <typename A, typename B>
boost::asio::awaitable<std::variant<A, B>> first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto [order, a_error, a_result, b_error, b_result] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(a), asio::deferred),
                                                         asio::co_spawn(executor, std::move(b), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
        if (a_error) std::rethrow_exception(a_error);
        co_return std::variant<A, B>(std::in_place_index<0>, std::move(a_result));
    }
    if (b_error) std::rethrow_exception(b_error);
    co_return std::variant<A, B>(std::in_place_index<1>, std::move(b_result));
}

}  // namespace lumaris::service
