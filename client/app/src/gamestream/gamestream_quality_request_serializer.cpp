/*
 * Merges quality requests so that one pass at a time sends the newest intent and settles everyone
 * waiting on it with the same result. Enqueueing only stores the intent and, when no pass is
 * queued or running, queues one on the event loop. The pass then repeats until nothing new arrived
 * during a dispatch. Its coroutine shares ownership of the state, so it can finish after the
 * serializer is destroyed.
 */
#include "gamestream/gamestream_quality_request_serializer.hpp"

#include "core/task_start.hpp"
#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {
namespace {

void settleAll(const std::vector<GameStreamQualityRequestSerializer::Waiter>& waiters,
               const GsQualityRequestResult& result) {
    for (const auto& waiter : waiters) waiter->settle(result);
}

}  // namespace

GameStreamQualityRequestSerializer::GameStreamQualityRequestSerializer(Dispatcher dispatcher)
    : state_(std::make_shared<State>(State{.dispatcher = std::move(dispatcher)})) {}

GameStreamQualityRequestSerializer::~GameStreamQualityRequestSerializer() {
    cancel();
    // Keeps a pass that is still waiting from calling the reschedule callback, which captures the
    // destroyed object.
    state_->closed = true;
}

GameStreamQualityRequestSerializer::Waiter GameStreamQualityRequestSerializer::enqueue(GsQualityRequestIntent intent) {
    state_->latest = std::move(intent);
    auto waiter = std::make_shared<AsyncResult<GsQualityRequestResult>>();
    state_->waiters.push_back(waiter);
    if (!state_->drainScheduled && !state_->inFlight) scheduleDrain();
    return waiter;
}

void GameStreamQualityRequestSerializer::cancel() {
    // A dispatch under way compares this number when it returns; inFlight stays set until then.
    ++state_->generation;
    const auto waiters = std::exchange(state_->waiters, {});
    state_->latest.reset();
    state_->drainScheduled = false;
    settleAll(waiters, GsQualityRequestResult::notSent());
}

void GameStreamQualityRequestSerializer::scheduleDrain() {
    state_->drainScheduled = true;
    QMetaObject::invokeMethod(
        &context_,
        [this] {
            // A cancel since the scheduling leaves nothing to send.
            if (!state_->drainScheduled) return;
            drain(state_, [this] { scheduleDrain(); });
        },
        Qt::QueuedConnection);
}

QCoro::Task<> GameStreamQualityRequestSerializer::drain(std::shared_ptr<State> state,
                                                        std::function<void()> reschedule) {
    if (state->inFlight) co_return;
    state->drainScheduled = false;
    state->inFlight = true;
    while (state->latest) {
        // Intent and waiters are taken together. If B and then C arrive while A is out, the next
        // round sends C and both callers get its result.
        const GsQualityRequestIntent intent = *std::exchange(state->latest, std::nullopt);
        const auto waiters = std::exchange(state->waiters, {});
        const std::int64_t generation = state->generation;
        const Dispatcher dispatcher = state->dispatcher;
        std::optional<GsQualityRequestResult> result;
        bool failed = false;
        try {
            result = co_await dispatcher(intent);
        } catch (...) {
            failed = true;
            qCWarning(gameStreamSessionLog).noquote()
                << QStringLiteral("Quality request dispatch failed: ") + describeFailure(std::current_exception());
        }
        const bool current = state->generation == generation;
        settleAll(waiters, result && current ? *result : GsQualityRequestResult::notSent());
        // The pass ends on failure, and since enqueue schedules nothing while inFlight is set, a
        // request that came in meanwhile needs a new pass from here.
        if (failed) {
            state->inFlight = false;
            if (!state->closed && state->latest && !state->drainScheduled) reschedule();
            co_return;
        }
    }
    state->inFlight = false;
}

}  // namespace lumaris::app
