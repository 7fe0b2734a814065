#pragma once

#include <QCoroTask>

#include <chrono>
#include <memory>

#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "core/clock_delay.hpp"

namespace lumaris::app {

// The result once it is settled, or `fallback` when `limit` on `clock` passes first. `clock`
// must outlive the wait.
template <typename T>
QCoro::Task<T> awaitResultWithin(Clock& clock, std::shared_ptr<AsyncResult<T>> result, std::chrono::milliseconds limit,
                                 T fallback) {
    const auto bounded = std::make_shared<AsyncResult<T>>();
    const auto timer = clock.startTimer(limit, [bounded, fallback] { bounded->settle(fallback); });
    // Held by address: the callback lives in the result's own event.
    result->settled().whenSet([bounded, settled = result.get()] { bounded->settle(*settled->value()); });
    co_return co_await AsyncResult<T>::wait(bounded);
}

// A result settled with the task's value, for waits that race it against others.
inline std::shared_ptr<AsyncResult<bool>> settledBy(QCoro::Task<bool> task) {
    const auto result = std::make_shared<AsyncResult<bool>>();
    [](QCoro::Task<bool> running, std::shared_ptr<AsyncResult<bool>> settled) -> QCoro::Task<> {
        settled->settle(co_await std::move(running));
    }(std::move(task), result);
    return result;
}

// A result that is settled already.
inline std::shared_ptr<AsyncResult<bool>> settledWith(bool value) {
    const auto result = std::make_shared<AsyncResult<bool>>();
    result->settle(value);
    return result;
}

}  // namespace lumaris::app
