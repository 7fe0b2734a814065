#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>

namespace lumaris::app {

// Runs at most one asynchronous operation at a time and refuses, rather than queues or shares, a
// second one: for periodic polls where a tick that finds the previous poll still running is
// skipped. Lives on the UI loop; the gate may be destroyed while its operation runs.
class AsyncSingleFlightGate {
public:
    using Operation = std::function<QCoro::Task<>()>;

    AsyncSingleFlightGate() = default;
    AsyncSingleFlightGate(const AsyncSingleFlightGate&) = delete;
    AsyncSingleFlightGate& operator=(const AsyncSingleFlightGate&) = delete;

    // False at once, without calling `operation`, when the gate is closed or busy; otherwise true
    // once the operation has completed. An operation's exception reaches the caller unchanged,
    // after the gate is free again.
    QCoro::Task<bool> run(Operation operation);

    // Nothing runs afterwards; an operation already running finishes normally.
    void close() { state_->closed = true; }

    bool isRunning() const { return state_->running; }
    bool isClosed() const { return state_->closed; }

private:
    struct State {
        bool running = false;
        bool closed = false;
    };

    static QCoro::Task<bool> runOperation(std::shared_ptr<State> state, Operation operation);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumaris::app
