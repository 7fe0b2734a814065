#pragma once

#include <QCoroTask>

#include <chrono>
#include <memory>

#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/async_result_wait.hpp"
#include "core/clock.hpp"
#include "core/clock_delay.hpp"

namespace lumaris::app {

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
