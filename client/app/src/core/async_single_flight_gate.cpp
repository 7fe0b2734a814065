/*
 * Turns away a call while another operation runs, using flags that the running coroutine co-owns.
 */
#include "core/async_single_flight_gate.hpp"

#include "core/task_start.hpp"

namespace lumaris::app {

QCoro::Task<bool> AsyncSingleFlightGate::run(Operation operation) {
    return runOperation(state_, std::move(operation));
}

QCoro::Task<bool> AsyncSingleFlightGate::runOperation(std::shared_ptr<State> state, Operation operation) {
    if (state->closed || state->running) co_return false;
    state->running = true;
    try {
        co_await startTask(operation);
    } catch (...) {
        // Without this a failed operation would leave the gate busy for good.
        state->running = false;
        throw;
    }
    state->running = false;
    co_return true;
}

}  // namespace lumaris::app
