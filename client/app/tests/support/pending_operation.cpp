/*
 * Makes operations that count their starts and then wait until complete() or fail() settles them.
 * They share the state, so they may outlive the object that made them.
 */
#include "pending_operation.hpp"

#include <stdexcept>

namespace lumaris::app::testing {

std::function<QCoro::Task<>()> PendingOperation::operation() {
    return [state = state_] {
        ++state->starts;
        return await(state);
    };
}

void PendingOperation::complete() {
    state_->settled.set();
}

void PendingOperation::fail(const QString& message) {
    // Stored before the event is set, so that a waiter it resumes finds the error.
    state_->error = std::make_exception_ptr(std::runtime_error(message.toStdString()));
    state_->settled.set();
}

// Takes the pointer by value so that the coroutine itself keeps the state alive while suspended.
QCoro::Task<> PendingOperation::await(std::shared_ptr<State> state) {
    co_await state->settled.wait();
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace lumaris::app::testing
