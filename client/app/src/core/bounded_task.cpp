/*
 * Races a task against a timer: both report to one shared record, the first report wins, and the
 * caller then runs the matching handler. The task's coroutine and the timer's callback co-own the
 * record, so a late report still finds it alive.
 */
#include "core/bounded_task.hpp"

#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/task_start.hpp"

namespace lumaris::app {
namespace {

// The first of the task and the time limit to settle decides the outcome.
struct Race {
    std::optional<BoundedTaskOutcome> outcome;
    std::exception_ptr error;
    AsyncEvent decided;

    void decide(BoundedTaskOutcome result, std::exception_ptr failure = nullptr) {
        // A task that ends after the limit arrives here second; its result or error is dropped.
        if (outcome) return;
        outcome = result;
        error = std::move(failure);
        decided.set();
    }
};

// Keeps `task` (and what its coroutine captured) alive until it settles, however late.
QCoro::Task<> runInto(std::shared_ptr<Race> race, BoundedTask task) {
    try {
        co_await startTask(task);
        race->decide(BoundedTaskOutcome::Completed);
    } catch (const TimeLimitExceeded&) {
        // Caught ahead of the general case so that onTimeout runs, not onError.
        race->decide(BoundedTaskOutcome::TimedOut);
    } catch (...) {
        race->decide(BoundedTaskOutcome::Failed, std::current_exception());
    }
}

QCoro::Task<> runDetached(Clock& clock, BoundedTask task, BoundedTaskHandlers handlers) {
    AsyncEvent nextTurn;
    // The zero timer puts the start off, so the caller's own code goes on before the task begins.
    const auto timer = clock.startTimer(std::chrono::milliseconds(0), [&nextTurn] { nextTurn.set(); });
    co_await nextTurn.wait();
    co_await runBoundedTask(clock, std::move(task), kDetachedTaskLimit, std::move(handlers));
}

}  // namespace

QCoro::Task<BoundedTaskOutcome> runBoundedTask(Clock& clock, BoundedTask task, std::chrono::milliseconds timeout,
                                               BoundedTaskHandlers handlers) {
    const auto race = std::make_shared<Race>();
    // Not awaited: a QCoro task starts at once and runs on by itself, so this returns at its first
    // suspension.
    runInto(race, std::move(task));
    // A task that never suspended has already decided, and needs no timer.
    if (!race->outcome) {
        const auto limit = clock.startTimer(timeout, [race] { race->decide(BoundedTaskOutcome::TimedOut); });
        co_await race->decided.wait();
    }
    if (race->outcome == BoundedTaskOutcome::TimedOut && handlers.onTimeout) handlers.onTimeout();
    if (race->outcome == BoundedTaskOutcome::Failed && handlers.onError) handlers.onError(race->error);
    co_return *race->outcome;
}

void runDetachedBoundedTask(Clock& clock, BoundedTask task, BoundedTaskHandlers handlers) {
    runDetached(clock, std::move(task), std::move(handlers));
}

}  // namespace lumaris::app
