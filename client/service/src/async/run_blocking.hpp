#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace lumaris::service {

// The text of an exception that ended a task.
std::string describe_task_failure(const std::exception_ptr& failure);

// Runs `work` on the blocking pool and waits for it without holding up the caller's thread.
// Answers the work's result, or the text of the exception that ended it. The work runs to its
// end even when the caller is cancelled.
template <typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    boost::asio::any_io_executor pool, F work) {
    using Result = std::invoke_result_t<F&>;
    auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
        co_return work();
    };
    auto [failure, result] = co_await boost::asio::co_spawn(std::move(pool), std::move(task),
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (failure || !result) co_return std::unexpected(describe_task_failure(failure));
    co_return std::move(*result);
}

}  // namespace lumaris::service
