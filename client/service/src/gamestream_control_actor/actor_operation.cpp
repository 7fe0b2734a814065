/*
 * Runs one actor operation in a task of its own and supervises it until it has ended. The platform
 * task writes its result into a shared slot, while run_actor_operation waits on the cancellation
 * watch, the soft deadline and the task together. Passing the deadline leads to a log line and a
 * further wait; cancellation leads to a grace period and then an abort. The slot is read only
 * after the task has been joined, and the result goes back in a completion carrying the operation,
 * generation and sequence.
 */
#include "gamestream_control_actor/actor_operation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/run_blocking.hpp"
#include "gamestream_control_actor/control_actor_config.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ActorError = PortableGameStreamControlActorError;

constexpr char kLogTarget[] = "lumaris_service::gamestream";

using SharedOutcome = std::shared_ptr<std::optional<PlatformOperationResult>>;

// A terminate request first stops the session in the guard; a guard that no longer knows the
// session does not stop the terminate.
asio::awaitable<void> run_platform_operation(ActorOperationContext context, GameStreamSessionId session_id,
                                             GameStreamControlDisposition operation, SharedOutcome outcome) {
    if (std::holds_alternative<GameStreamControlDisposition::Terminate>(operation.kind)) {
        // Captures the shared pointers by value, so the guard and capability stay alive while the
        // call runs on the blocking executor.
        auto stop_session = [guard = context.guard, capability = context.capability] {
            return guard->stop_session(*capability);
        };
        auto stopped = co_await run_blocking(context.blocking, std::move(stop_session));
        // Two layers can fail: first the blocking call itself, then the guard's own answer inside
        // it. Either one ends the task before the handler is called, so the terminate is not
        // committed.
        if (!stopped) {
            *outcome = std::unexpected(GameStreamBackendError::capture_failed(stopped.error()));
            co_return;
        }
        if (!*stopped) {
            *outcome = std::unexpected(GameStreamBackendError::capture_failed(stopped->error().message()));
            co_return;
        }
    }
    *outcome =
        co_await context.handler->commit_actor_operation(session_id, operation, context.alive, context.alive_epoch);
}

// Waits for the cancellation watch or the platform task, the watch taking precedence.
asio::awaitable<bool> cancelled_before_end(WatchReceiver<bool>& cancellation, const SpawnedTask& platform) {
    const auto woke = co_await (cancellation.changed() || platform.join());
    // The second test covers both being ready at once: the task may have won the wait although the
    // watch has changed too.
    co_return woke.index() == 0 || cancellation.has_changed();
}

}  // namespace

std::expected<PortableGameStreamControlResponse, ActorError> flatten_platform_operation(
    const std::optional<std::string>& join_failure, std::optional<PlatformOperationResult> outcome) {
    // Checked first because a task that threw may have left the slot empty as well, and the next
    // line would then replace its text with a general one.
    if (join_failure) return std::unexpected(ActorError::task_failed(*join_failure));
    if (!outcome) return std::unexpected(ActorError::task_failed(describe_task_failure(nullptr)));
    // The outer optional says whether the task stored anything, the inner expected whether the
    // platform operation succeeded.
    if (!*outcome)
        return std::unexpected(ActorError::dispatch(GameStreamControlDispatchError::backend(outcome->error())));
    return std::move(**outcome);
}

asio::awaitable<ActorError> settle_cancelled_platform_operation(std::shared_ptr<AsyncClock> clock,
                                                                std::chrono::nanoseconds grace, SpawnedTask platform) {
    // The grace period starts now, not at the operation's start. With a timeout of 5 s and a
    // cancellation after 2 s, the task has until 7 s before it is aborted.
    const auto deadline = clock->now() + grace;
    const auto ended = co_await (platform.join() || clock->sleep_until(deadline));
    if (ended.index() == 1) {
        platform.cancel();
        // Joins again after the abort, so that the cancellation is not reported while the task is
        // still running.
        co_await platform.join();
    }
    // The slot is not consulted, so even a response that arrived within the grace period is
    // dropped.
    co_return ActorError::of(ActorError::Kind::OperationCancelled);
}

asio::awaitable<ActorOperationCompletion> run_actor_operation(ActorOperationContext context,
                                                              QueuedActorOperation operation) {
    const auto session_id = context.capability->session_id;
    ActorOperationCompletion completion{.operation = std::move(operation),
                                        .result = std::unexpected(ActorError::of(ActorError::Kind::OperationCancelled)),
                                        .generation = context.generation,
                                        .session_id = session_id,
                                        .sequence = 0};
    // Read from the completion because the parameter was moved from above.
    completion.sequence = completion.operation.sequence;
    try {
        // Shared with the task, so the slot outlives whichever side finishes first.
        auto outcome = std::make_shared<std::optional<PlatformOperationResult>>();
        const auto platform = SpawnedTask::spawn(
            context.runtime, run_platform_operation(context, session_id, completion.operation.disposition, outcome));
        auto cancellation = context.cancellation;
        const auto deadline = context.clock->now() + context.timeout;

        // The index names the winner: 0 for cancellation, 1 for the deadline, 2 for the platform
        // task.
        const auto first = co_await (cancellation.changed() || context.clock->sleep_until(deadline) || platform.join());
        // Cancellation wins a tie, even over a platform task that has already finished.
        bool cancelled = first.index() == 0 || cancellation.has_changed();
        // The clock is read again because a task that ended at or after the deadline can still win
        // the wait. It is then logged as late, but its result is kept unless the session was
        // cancelled.
        if (!cancelled && (first.index() == 1 || context.clock->now() >= deadline)) {
            log::debug(kLogTarget,
                       "Portable GameStream session {} operation {} exceeded the soft {} response budget; supervising "
                       "it to settlement",
                       session_id, completion.sequence, duration_text(context.timeout));
            // This wait has no time limit: just the cancellation watch or the end of the task
            // finishes it.
            cancelled = co_await cancelled_before_end(cancellation, platform);
        }
        if (cancelled) {
            completion.result =
                std::unexpected(co_await settle_cancelled_platform_operation(context.clock, context.timeout, platform));
            co_return completion;
        }
        const auto join_failure = co_await platform.join();
        completion.result = flatten_platform_operation(join_failure, std::move(*outcome));
    } catch (...) {
        // An exception from spawning or waiting becomes a result too, so the caller still gets the
        // operation back with its sequence and generation.
        completion.result = std::unexpected(ActorError::task_failed(describe_task_failure(std::current_exception())));
    }
    co_return completion;
}

}  // namespace lumaris::service
