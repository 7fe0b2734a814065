#pragma once

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// The result's value once it is settled within `limit` on `clock`; nothing when the limit passes
// first. `clock` must outlive the wait.
template <typename T>
QCoro::Task<std::optional<T>> awaitResultWithin(Clock& clock, std::shared_ptr<AsyncResult<T>> result,
                                                std::chrono::milliseconds limit) {
    if (!result->isSettled()) {
        const auto wake = std::make_shared<AsyncEvent>();
        const auto timer = clock.startTimer(limit, [wake] { wake->set(); });
        result->settled().whenSet([wake] { wake->set(); });
        co_await wake->wait();
        if (!result->isSettled()) co_return std::nullopt;
    }
    co_return *result->value();
}

// The same, with `fallback` when the limit passes first.
template <typename T>
QCoro::Task<T> awaitResultWithin(Clock& clock, std::shared_ptr<AsyncResult<T>> result, std::chrono::milliseconds limit,
                                 T fallback) {
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto waiting = awaitResultWithin(clock, std::move(result), limit);
    std::optional<T> value = co_await std::move(waiting);
    co_return value ? std::move(*value) : std::move(fallback);
}

}  // namespace lumaris::app
