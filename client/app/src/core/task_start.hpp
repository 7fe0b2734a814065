#pragma once

#include <QString>

#include <QCoroTask>

#include <exception>
#include <utility>

namespace lumaris::app {

// The text of a failure handed on as an exception, for logs: what() of a standard exception.
QString describeFailure(std::exception_ptr error);

// A finished task that fails with `error` when awaited.
QCoro::Task<> failedTask(std::exception_ptr error);

// Starts an asynchronous operation the way the session code expects: it runs at once up to its
// first suspension, and an exception thrown before it returns its task fails the task instead of
// escaping to the caller. `operation` must outlive the task (coroutine lambdas keep their
// captures in the callable, not in the coroutine frame).
template <typename Operation, typename... Arguments>
QCoro::Task<> startTask(Operation& operation, Arguments&&... arguments) {
    try {
        return operation(std::forward<Arguments>(arguments)...);
    } catch (...) {
        return failedTask(std::current_exception());
    }
}

}  // namespace lumaris::app
