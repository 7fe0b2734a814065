/*
 * Chains requests through events: a run waits for the current tail and leaves its own event as the
 * new one, so the requests of a generation go in call order. Queued coroutines hold the state by
 * shared pointer, which lets them outlive the serializer.
 */
#include "session/monitor_control_request_serializer.hpp"

namespace lumaris::app {
namespace {

// Lets the next request go however this one ends.
class TurnEnd {
public:
    explicit TurnEnd(std::shared_ptr<AsyncEvent> done) : done_(std::move(done)) {}
    ~TurnEnd() { done_->set(); }
    TurnEnd(const TurnEnd&) = delete;
    TurnEnd& operator=(const TurnEnd&) = delete;

private:
    std::shared_ptr<AsyncEvent> done_;
};

}  // namespace

QCoro::Task<std::optional<HostMonitorInfo>> MonitorControlRequestSerializer::run(std::int64_t generation,
                                                                                 std::function<bool()> isCurrent,
                                                                                 Request request) {
    // The fresh tail is already set, so the first request of a generation starts without waiting,
    // even while one of the former generation still runs.
    if (!state_->tail || generation != state_->generation) {
        state_->generation = generation;
        state_->sequence = 0;
        state_->tail = std::make_shared<AsyncEvent>();
        state_->tail->set();
    }
    const std::int64_t ticket = ++state_->sequence;
    auto previous = std::exchange(state_->tail, std::make_shared<AsyncEvent>());
    return runInTurn(state_, std::move(previous), state_->tail, generation, ticket, std::move(isCurrent),
                     std::move(request));
}

QCoro::Task<std::optional<HostMonitorInfo>> MonitorControlRequestSerializer::runInTurn(
    std::shared_ptr<State> state, std::shared_ptr<AsyncEvent> previous, std::shared_ptr<AsyncEvent> done,
    std::int64_t generation, std::int64_t ticket, std::function<bool()> isCurrent, Request request) {
    // Built before the first wait, so that an early return or a thrown error also releases the
    // next request.
    const TurnEnd turnEnd(std::move(done));
    co_await previous->wait();
    if (!isCurrent()) co_return std::nullopt;
    std::optional<HostMonitorInfo> answer = co_await request();
    // With tickets 1 and 2 queued, request 1 still runs if current, but sequence is 2 by then and
    // its answer is dropped.
    const bool latest = state->generation == generation && state->sequence == ticket;
    if (!isCurrent() || !latest) co_return std::nullopt;
    co_return answer;
}

}  // namespace lumaris::app
