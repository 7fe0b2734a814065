#pragma once

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/task_start.hpp"

namespace lumaris::app {

// Sends values one at a time; while a send is in flight it keeps only the newest value, so that
// under back-pressure intermediate values are skipped and the latest one always goes out. The
// viewer sends its pointer moves on the unordered realtime channel through it. Lives on the UI
// loop; a send in flight when the sender is destroyed finishes, and nothing follows it.
template <typename T>
class LatestAsyncValueSender {
public:
    using Send = std::function<QCoro::Task<>(T value)>;
    using ErrorHandler = std::function<void(std::exception_ptr error)>;

    LatestAsyncValueSender(Send send, ErrorHandler onError)
        : state_(std::make_shared<State>(std::move(send), std::move(onError))) {}
    ~LatestAsyncValueSender() { dispose(); }

    LatestAsyncValueSender(const LatestAsyncValueSender&) = delete;
    LatestAsyncValueSender& operator=(const LatestAsyncValueSender&) = delete;

    void add(T value) {
        if (state_->disposed) return;
        if (state_->inFlight) {
            state_->pending = std::move(value);
            return;
        }
        sendInTurn(state_, std::move(value));
    }

    // Accepts nothing more and drops the pending value.
    void dispose() {
        state_->disposed = true;
        state_->pending.reset();
    }

private:
    struct State {
        State(Send sendValue, ErrorHandler errorHandler)
            : send(std::move(sendValue)), onError(std::move(errorHandler)) {}
        Send send;
        ErrorHandler onError;
        bool disposed = false;
        bool inFlight = false;
        std::optional<T> pending;
    };

    // A failed send goes to the error handler and does not stop the values after it.
    static QCoro::Task<> sendInTurn(std::shared_ptr<State> state, T first) {
        state->inFlight = true;
        std::optional<T> next(std::move(first));
        while (next) {
            try {
                co_await startTask(state->send, std::move(*next));
            } catch (...) {
                if (state->onError) state->onError(std::current_exception());
            }
            next.reset();
            if (!state->disposed) std::swap(next, state->pending);
        }
        state->inFlight = false;
    }

    std::shared_ptr<State> state_;
};

}  // namespace lumaris::app
