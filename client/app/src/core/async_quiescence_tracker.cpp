#include "core/async_quiescence_tracker.hpp"

namespace lumaris::app {

AsyncQuiescenceTracker::InFlight::InFlight(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (state_->inFlight++ == 0 && state_->idle->isSet()) state_->idle = std::make_shared<AsyncEvent>();
}

AsyncQuiescenceTracker::InFlight::~InFlight() {
    if (--state_->inFlight > 0) return;
    const std::shared_ptr<AsyncEvent> idle = state_->idle;
    idle->set();
}

QCoro::Task<> AsyncQuiescenceTracker::quiesce() {
    return waitUntilIdle(state_);
}

QCoro::Task<> AsyncQuiescenceTracker::waitUntilIdle(std::shared_ptr<State> state) {
    // Work tracked by a waiter resumed before this one may have started a new busy period.
    while (state->inFlight > 0) {
        const std::shared_ptr<AsyncEvent> idle = state->idle;
        co_await idle->wait();
    }
}

}  // namespace lumaris::app
