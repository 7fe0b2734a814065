#pragma once

#include <QFuture>

#include <QCoroFuture>
#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// The future's value when it finishes within `limit` of `clock`; nothing when the limit passes
// first. The future is not cancelled: what it yields later is dropped. `clock` must outlive the
// returned task.
template <typename T>
QCoro::Task<std::optional<T>> awaitWithin(Clock& clock, QFuture<T> future, std::chrono::milliseconds limit) {
    struct Race {
        std::optional<T> value;
        bool decided = false;
        AsyncEvent done;
        void decide(std::optional<T> result) {
            if (decided) return;
            decided = true;
            value = std::move(result);
            done.set();
        }
    };
    const auto race = std::make_shared<Race>();
    [](std::shared_ptr<Race> race, QFuture<T> future) -> QCoro::Task<> { race->decide(co_await future); }(
                                                          race, std::move(future));
    if (!race->decided) {
        const auto timer = clock.startTimer(limit, [race] { race->decide(std::nullopt); });
        co_await race->done.wait();
    }
    co_return std::move(race->value);
}

// True when the future finishes within `limit` of `clock`.
QCoro::Task<bool> awaitWithin(Clock& clock, QFuture<void> future, std::chrono::milliseconds limit);

}  // namespace lumaris::app
