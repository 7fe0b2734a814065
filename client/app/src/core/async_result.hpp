#pragma once

#include <QCoroTask>

#include <memory>
#include <optional>
#include <utility>

#include "core/async_event.hpp"

namespace lumaris::app {

// A value that is settled once and awaited by any number of coroutines on the UI loop: the first
// `settle` wins, later ones are ignored. Shared, so that a waiter keeps it alive while it waits.
template <typename T>
class AsyncResult {
public:
    bool isSettled() const { return value_.has_value(); }

    // False when a value was settled before. Resumes the waiters before it returns.
    bool settle(T value) {
        if (value_) return false;
        value_ = std::move(value);
        event_.set();
        return true;
    }

    const std::optional<T>& value() const { return value_; }
    AsyncEvent& settled() { return event_; }

    static QCoro::Task<T> wait(std::shared_ptr<AsyncResult> result) {
        co_await result->event_.wait();
        // A copy for each waiter: QCoro moves from a co_returned lvalue, which would empty the
        // value for the waiters after the first.
        co_return T(*result->value_);
    }

private:
    std::optional<T> value_;
    AsyncEvent event_;
};

}  // namespace lumaris::app
