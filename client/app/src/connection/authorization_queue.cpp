/*
 * Lets host authorisations run one at a time, in the order enter was called. Each call puts its
 * own event at the tail of a chain and waits for the one before it, for invalidation or for its
 * time limit, whichever comes first. The Turn it returns holds the place until it is destroyed or
 * overwritten, which lets the next caller in. While correlation is not announced, a turn may also
 * wait until enough time has passed since the last one ended.
 */
#include "connection/authorization_queue.hpp"

#include "core/async_result.hpp"

namespace lumaris::app {
namespace {

enum class WaitEnd { Ready, Invalidated, TimedOut };

// Settles `race` with `end` once `event` is set, unless something settled it first.
void settleWhenSet(const std::shared_ptr<AsyncEvent>& event, const std::shared_ptr<AsyncResult<WaitEnd>>& race,
                   WaitEnd end) {
    // A missing event simply never happens; the pacing wait relies on this by passing null.
    if (!event) return;
    // The weak pointer keeps a long-lived event from holding on to races that are already over.
    event->whenSet([weak = std::weak_ptr(race), end] {
        if (const auto pending = weak.lock()) pending->settle(end);
    });
}

// The first of `awaited`, the caller's invalidation and `limit` to happen.
QCoro::Task<WaitEnd> race(Clock& clock, std::shared_ptr<AsyncEvent> awaited, std::shared_ptr<AsyncEvent> invalidated,
                          std::chrono::milliseconds limit) {
    auto race = std::make_shared<AsyncResult<WaitEnd>>();
    // Registered before `awaited`, so that invalidation takes precedence when both are already
    // set.
    settleWhenSet(invalidated, race, WaitEnd::Invalidated);
    settleWhenSet(awaited, race, WaitEnd::Ready);
    std::unique_ptr<ClockTimer> timer;
    // No timer is started when one of the events has already settled the race.
    if (!race->isSettled()) timer = clock.startTimer(limit, [race] { race->settle(WaitEnd::TimedOut); });
    co_return co_await AsyncResult<WaitEnd>::wait(race);
}

std::chrono::milliseconds elapsedSince(const Clock& clock, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start);
}

}  // namespace

struct AuthorizationQueue::Turn::Slot {
    std::shared_ptr<State> queue;
    std::shared_ptr<AsyncEvent> release;
    // An exchange ran in this turn, so its end counts for the pacing.
    bool ran = false;
};

AuthorizationQueue::Turn::Turn(std::shared_ptr<Slot> slot, std::chrono::milliseconds remaining)
    : slot_(std::move(slot)), remaining_(remaining) {
    // Tells the guard in enter that the release now belongs to this Turn.
    slot_->ran = true;
}

AuthorizationQueue::Turn::Turn(Turn&& other) noexcept : slot_(std::move(other.slot_)), remaining_(other.remaining_) {}

AuthorizationQueue::Turn& AuthorizationQueue::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // Gives up the place held so far before taking over the other one.
        leave();
        slot_ = std::move(other.slot_);
        remaining_ = other.remaining_;
    }
    return *this;
}

AuthorizationQueue::Turn::~Turn() {
    leave();
}

void AuthorizationQueue::Turn::leave() {
    // Emptying slot_ first makes a second call harmless, and a Turn that was moved from has
    // nothing to release.
    const std::shared_ptr<Slot> slot = std::exchange(slot_, nullptr);
    if (!slot) return;
    State& queue = *slot->queue;
    // Both values are stored before the release, because the next caller's pacing check reads
    // them.
    queue.lastEnd = queue.clock.steadyNow();
    queue.lastUncorrelated = !queue.correlationAnnounced();
    slot->release->set();
}

AuthorizationQueue::AuthorizationQueue(Clock& clock, std::function<bool()> correlationAnnounced)
    : state_(std::make_shared<State>(State{clock, std::move(correlationAnnounced), clock.steadyNow()})) {
    // The first caller has nobody to wait for, so the chain starts with an event already set.
    state_->tail->set();
}

QCoro::Task<std::expected<AuthorizationQueue::Turn, ConnectionError>> AuthorizationQueue::enter(Waiting waiting) {
    const std::shared_ptr<State> state = state_;
    auto slot = std::make_shared<Turn::Slot>(Turn::Slot{state, std::make_shared<AsyncEvent>()});
    // Whatever happens below, the next exchange waits for this one's release too.
    struct Release {
        std::shared_ptr<Turn::Slot> slot;
        // Covers every exit without a Turn, such as a timeout or cancellation, which would
        // otherwise block all later callers.
        ~Release() {
            if (!slot->ran) slot->release->set();
        }
    } const releaseUnlessTaken{slot};
    const auto previous = std::exchange(state->tail, std::make_shared<AsyncEvent>());
    // The new tail is set only after both the previous turn and this one have ended. If B gives up
    // while A is still running, C therefore keeps waiting for A.
    previous->whenSet([release = slot->release, tail = state->tail] { release->whenSet([tail] { tail->set(); }); });

    // Without an isCurrent function the caller counts as current.
    const auto isCurrent = [&waiting] { return !waiting.isCurrent || waiting.isCurrent(); };
    const auto cancelled = [] {
        return ConnectionError::cancelled(QStringLiteral("Host authorization was cancelled"));
    };
    const auto timedOut = [] { return ConnectionError::timeout(QStringLiteral("Connection timeout")); };

    const auto started = state->clock.steadyNow();
    const WaitEnd turn = co_await race(state->clock, previous, waiting.invalidated, waiting.timeout);
    if (turn == WaitEnd::TimedOut) co_return std::unexpected(timedOut());
    if (turn == WaitEnd::Invalidated || !isCurrent()) co_return std::unexpected(cancelled());
    // Time spent queueing comes off the limit: with a 10 s timeout and 4 s of waiting, 6 s remain.
    const auto remaining = waiting.timeout - elapsedSince(state->clock, started);
    if (remaining <= std::chrono::milliseconds::zero()) co_return std::unexpected(timedOut());

    if (!state->correlationAnnounced() && state->lastUncorrelated) {
        // With no earlier turn on record the full interval counts as elapsed, so there is no wait.
        const auto sinceLast = state->lastEnd ? elapsedSince(state->clock, *state->lastEnd)
                                              : std::chrono::milliseconds(kUncorrelatedPacing);
        const auto pacing = std::chrono::milliseconds(kUncorrelatedPacing) - sinceLast;
        if (pacing > std::chrono::milliseconds::zero() &&
            co_await race(state->clock, nullptr, waiting.invalidated, pacing) == WaitEnd::Invalidated) {
            co_return std::unexpected(cancelled());
        }
        // Asked again because the caller may have become outdated during the pacing wait.
        if (!isCurrent()) co_return std::unexpected(cancelled());
    }
    co_return Turn(slot, remaining);
}

}  // namespace lumaris::app
