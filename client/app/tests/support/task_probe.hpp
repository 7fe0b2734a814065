#pragma once

#include <QString>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/task_start.hpp"

namespace lumaris::app::testing {

// Watches a task without an event loop: code that settles it (a completed operation, a driven
// clock) makes the outcome visible at once.
template <typename T = void>
class TaskProbe {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

public:
    explicit TaskProbe(QCoro::Task<T> task) { observe(state_, std::move(task)); }

    bool settled() const { return state_->value.has_value() || state_->error != nullptr; }
    bool succeeded() const { return state_->value.has_value(); }
    bool failed() const { return state_->error != nullptr; }
    // The value of a task that succeeded.
    const Stored& value() const { return *state_->value; }
    // what() of the exception of a task that failed.
    QString failure() const { return state_->error ? describeFailure(state_->error) : QString(); }

private:
    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
    };

    static QCoro::Task<> observe(std::shared_ptr<State> state, QCoro::Task<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value = true;
            } else {
                state->value = co_await std::move(task);
            }
        } catch (...) {
            state->error = std::current_exception();
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumaris::app::testing
