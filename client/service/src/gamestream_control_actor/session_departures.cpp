/*
 * Takes sessions out of the control actor on request, after too long without activity, or when the
 * actor ends. The actor first removes the session from its tables and clears its peer cells, then
 * spawns a clean-up coroutine that stops the session in the guard and, for expiry and actor end,
 * also retires it in the handler. The outcome returns through the inbox as a completion, and
 * finish_removal or finish_expiry then takes the id out of retiring_. Each clean-up is counted in
 * in_flight_ before it is spawned, and cleanup_all waits on those counters.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/run_blocking.hpp"
#include "gamestream_control_actor/control_actor_state.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ActorError = PortableGameStreamControlActorError;
using Capability = std::shared_ptr<const GameStreamSessionCapability>;

constexpr char kSessionDeparturesLogTarget[] = "lumaris_service::gamestream";

// Stops the session in the guard on the blocking pool; whether the guard still knew it does not
// matter.
asio::awaitable<std::expected<void, ActorError>> stop_in_guard(asio::any_io_executor blocking,
                                                               std::shared_ptr<GameStreamSessionGuard> guard,
                                                               Capability capability) {
    // The job holds shared references to the guard and the capability, so both outlive this
    // coroutine if it is dropped while the pool is still working.
    auto stop_session = [guard, capability] { return guard->stop_session(*capability); };
    auto stopped = co_await run_blocking(std::move(blocking), std::move(stop_session));
    // Failure has two layers: the outer one means the blocking task itself failed, the inner one
    // that the guard returned an error.
    if (!stopped) co_return std::unexpected(ActorError::task_failed(stopped.error()));
    if (!*stopped) co_return std::unexpected(ActorError::guard(stopped->error()));
    co_return std::expected<void, ActorError>{};
}

// Turns both a backend error and a thrown exception into an error value. stop_and_retire joins
// this with &&, which would cancel the guard's stop and rethrow if an exception got out.
asio::awaitable<std::expected<void, ActorError>> retire(std::shared_ptr<PortableGameStreamControlHandler> handler,
                                                        Capability capability) {
    try {
        auto retired = co_await handler->retire_inactive_session(std::move(capability));
        if (!retired)
            co_return std::unexpected(ActorError::dispatch(GameStreamControlDispatchError::backend(retired.error())));
    } catch (...) {
        co_return std::unexpected(ActorError::task_failed(describe_task_failure(std::current_exception())));
    }
    co_return std::expected<void, ActorError>{};
}

// Both start at once and are awaited together; the guard's failure comes first.
asio::awaitable<std::expected<void, ActorError>> stop_and_retire(ControlActorResources resources,
                                                                 Capability capability) {
    auto [stopped, retired] = co_await (stop_in_guard(resources.blocking, resources.guard, capability) &&
                                        retire(resources.handler, capability));
    if (!stopped) co_return stopped;
    co_return retired;
}

using PeerCellOutcome = std::expected<void, AuthenticatedGameStreamPeerError>;

// A removed session's guard failure comes before the failure of its peer cells.
asio::awaitable<CleanupOperationCompletion> clean_up_removal(ControlActorResources resources, Capability capability,
                                                             PeerCellOutcome peer_cells, RemoveSessionReply reply,
                                                             GameStreamSessionId session_id) {
    auto stopped = co_await stop_in_guard(resources.blocking, resources.guard, capability);
    std::expected<bool, ActorError> result = true;
    if (!stopped) {
        result = std::unexpected(stopped.error());
    } else if (!peer_cells) {
        result = std::unexpected(ActorError::peer_cell(peer_cells.error()));
    }
    co_return CleanupOperationCompletion{
        .result = std::move(result), .reply = std::move(reply), .session_id = session_id};
}

// An expired session's peer-cell failure comes before those of its clean-up.
asio::awaitable<ExpiredSessionCleanupCompletion> clean_up_expiry(ControlActorResources resources, Capability capability,
                                                                 PeerCellOutcome peer_cells,
                                                                 GameStreamSessionId session_id) {
    auto result = co_await stop_and_retire(resources, capability);
    if (!peer_cells) result = std::unexpected(ActorError::peer_cell(peer_cells.error()));
    co_return ExpiredSessionCleanupCompletion{.result = std::move(result), .session_id = session_id};
}

// Nobody waits for the answer of a session that the actor's end clears.
asio::awaitable<CleanupOperationCompletion> clean_up_at_end(ControlActorResources resources, Capability capability,
                                                            GameStreamSessionId session_id) {
    auto retired = co_await stop_and_retire(resources, capability);
    std::expected<bool, ActorError> result = true;
    if (!retired) result = std::unexpected(retired.error());
    co_return CleanupOperationCompletion{.result = std::move(result), .reply = std::nullopt, .session_id = session_id};
}

}  // namespace

// The session leaves every table at once, so that nothing of it authenticates or starts any
// more; its running operations are cancelled.
ControlActorState::DetachedSession ControlActorState::detach_session(GameStreamSessionId session_id) {
    // The id must be in sessions_: extract gives an empty node for an unknown one, and calling
    // mapped() on that is undefined. The node owns the session until the function returns, which
    // keeps the reference valid.
    auto node = sessions_.extract(session_id);
    auto& session = node.mapped();
    session.alive->store(false);
    session.cancellation->send(true);
    // Dropping the key also makes a packet that was verified but not yet committed harmless to the
    // table: its commit finds the session gone and records nothing.
    auth_.remove_key(session_id);
    retiring_.insert(session_id);
    return DetachedSession{
        .capability = session.capability,
        .peer_cells = clear_peer_cells(*session.video_peer_cell, *session.audio_peer_cell, PeerCellClearing::ClearBoth),
    };
}

// The reply travels with the clean-up and is answered by finish_removal, so the requester hears
// only once the guard's stop has ended. A peer-cell failure does not hold the clean-up back; it
// only shows in the result. The session must still be in sessions_.
void ControlActorState::begin_remove(GameStreamSessionId session_id, RemoveSessionReply reply) {
    auto detached = detach_session(session_id);
    ++in_flight_.removals;
    spawn_completion(inbox_, resources_.runtime,
                     clean_up_removal(resources_, std::move(detached.capability), std::move(detached.peer_cells),
                                      std::move(reply), session_id));
}

void ControlActorState::expire_inactive_sessions(ControlActorTime now) {
    // Ids are collected first because detach_session takes entries out of sessions_, which would
    // invalidate the iterator of the loop over it.
    std::vector<GameStreamSessionId> expired;
    for (const auto& [session_id, session] : sessions_) {
        // Activity stamped later than now counts as no idle time instead of a negative one. With a
        // timeout of 30 s and last activity at 10 s, the session expires at 40 s exactly, since
        // the comparison includes equality; at 5 s its idle time is zero.
        const auto idle = now > session.last_activity ? now - session.last_activity : ControlActorTime::duration{};
        if (!session.tombstone_or_terminating() && idle >= config_.session_lease_timeout) expired.push_back(session_id);
    }
    for (const auto session_id : expired) {
        // detach_session requires an id that is present.
        if (!sessions_.contains(session_id)) continue;
        auto detached = detach_session(session_id);
        ++in_flight_.expiries;
        spawn_completion(
            inbox_, resources_.runtime,
            clean_up_expiry(resources_, std::move(detached.capability), std::move(detached.peer_cells), session_id));
    }
}

// Leaves in_flight_ alone: the caller has to lower the counter itself, as cleanup_all does.
void ControlActorState::finish_removal(CleanupOperationCompletion completion) {
    retiring_.erase(completion.session_id);
    // The id has left retiring_ before the answer goes out. Completions from clean_up_at_end carry
    // no reply, so nothing is sent for them.
    if (completion.reply) std::move(*completion.reply).send(std::move(completion.result));
}

// The result is not looked at here, so a caller that cares about a failure must read it before
// handing the completion over.
void ControlActorState::finish_expiry(ExpiredSessionCleanupCompletion completion) {
    retiring_.erase(completion.session_id);
}

// Clears every session left when the actor ends and waits a bounded time for their clean-ups
// and for those the loop had started; what is still running then carries on detached.
asio::awaitable<ControlActorState::Result> ControlActorState::cleanup_all() {
    std::optional<ActorError> first_failure;
    // Later failures are dropped, so the actor ends with the earliest one recorded.
    const auto record = [&](ActorError error) {
        if (!first_failure) first_failure = std::move(error);
    };
    // Leaves sessions_ empty before the first suspension, so nothing that runs during the wait can
    // find a session there.
    auto sessions = std::exchange(sessions_, {});
    for (auto& [session_id, session] : sessions) {
        session.alive->store(false);
        session.cancellation->send(true);
        auth_.remove_key(session_id);
        // A failure is only noted; the guard and the handler still have to let go of the session,
        // so its clean-up starts regardless.
        if (auto cleared =
                clear_peer_cells(*session.video_peer_cell, *session.audio_peer_cell, PeerCellClearing::ClearBoth);
            !cleared) {
            record(ActorError::peer_cell(cleared.error()));
        }
        retiring_.insert(session_id);
        ++in_flight_.removals;
        spawn_completion(inbox_, resources_.runtime, clean_up_at_end(resources_, session.capability, session_id));
    }
    // Releases the actor's own hold on the sessions before waiting; each clean-up keeps the
    // capability it needs.
    sessions.clear();

    // One deadline covers all clean-ups together; it is not renewed when one of them completes.
    const auto deadline = resources_.clock->now() + config_.actor_operation_timeout;
    bool gave_up = false;
    while (in_flight_.removals > 0 || in_flight_.expiries > 0) {
        // Removals are drained first. Expiry completions that arrive meanwhile stay in the inbox
        // until the removal counter reaches zero.
        if (in_flight_.removals > 0) {
            if (auto completion = inbox_->take<CleanupOperationCompletion>()) {
                --in_flight_.removals;
                // Must come before finish_removal, which consumes the completion. The error is
                // rewrapped as a failed task, keeping its message but not its original kind.
                if (!completion->result) record(ActorError::task_failed(completion->result.error().message()));
                finish_removal(std::move(*completion));
                // Skips the deadline check, so completions already queued are still collected
                // after time has run out.
                continue;
            }
        } else if (auto completion = inbox_->take<ExpiredSessionCleanupCompletion>()) {
            --in_flight_.expiries;
            if (!completion->result) record(ActorError::task_failed(completion->result.error().message()));
            finish_expiry(std::move(*completion));
            continue;
        }
        if (resources_.clock->now() >= deadline) {
            gave_up = true;
            break;
        }
        // Resumes on whichever comes first. Neither says that a fitting completion is there, so
        // the loop looks in the inbox again and then checks the deadline.
        co_await (inbox_->wakeup().wait() || resources_.clock->sleep_until(deadline));
    }
    // Running out of time is logged but not recorded as a failure; the result depends on
    // first_failure alone.
    if (gave_up) {
        log::warn(kSessionDeparturesLogTarget,
                  "Portable GameStream input cleanup exceeded {}; supervising detached reset",
                  duration_text(config_.actor_operation_timeout));
    }
    // Closed only after the loop has taken what it waits for, as the completions arrive through
    // this inbox.
    inbox_->close();
    if (first_failure) co_return std::unexpected(std::move(*first_failure));
    co_return Result{};
}

}  // namespace lumaris::service
