/*
 * Starts queued work for a session and provides the shared path that gets answers onto the socket.
 * Each session has one running slot for actor operations and one for input, so the two kinds can
 * overlap while operations of the same kind run one at a time. A started operation reports back
 * through the inbox, and the code that handles its completion calls the start method again to keep
 * the queue moving.
 */
#include "gamestream_control_actor/actor_operation.hpp"
#include "gamestream_control_actor/control_actor_state.hpp"
#include "gamestream_control_actor/input_operation.hpp"
#include "gamestream_control_messages/control_sequence.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using ActorError = PortableGameStreamControlActorError;

// A quality request older than the newest one queued or committed has nothing left to apply.
bool superseded(const ActiveControlSession& session, const QueuedActorOperation& operation) {
    // The comparison is strict: with an intent of 9, a queued 8 is superseded while 9 itself still
    // runs. Without an intent nothing is superseded.
    return is_quality_operation(operation.disposition) && session.quality_intent_sequence &&
           control_sequence_is_newer(*session.quality_intent_sequence, operation.sequence);
}

}  // namespace

void ControlActorState::start_next_actor_operation(GameStreamSessionId session_id) {
    auto* session = find_session(session_id);
    // An accepted terminate still runs its own operation through this queue.
    if (session == nullptr || session->running_actor_sequence || session->terminated_at) return;
    while (!session->actor_operations.empty()) {
        auto operation = std::move(session->actor_operations.front());
        session->actor_operations.pop_front();
        if (superseded(*session, operation)) {
            // Skipped work gets no answer here. Its own sequence and the folded ones are removed,
            // so actor_sequences does not keep naming work that will not run.
            session->actor_sequences.erase(operation.sequence);
            for (const auto& deferred : operation.deferred_responses) session->actor_sequences.erase(deferred.sequence);
            continue;
        }
        // Set before the spawn, so another call finds the slot taken, and finish_actor_operation
        // later matches the completion against it.
        session->running_actor_sequence = operation.sequence;
        // The context takes the alive flag and cancellation that are current now. accept_terminate
        // replaces both, so an operation started earlier keeps the old flag, which was set to
        // false, while the terminate operation gets the new one.
        ActorOperationContext context{
            .handler = resources_.handler,
            .guard = resources_.guard,
            .capability = session->capability,
            .runtime = resources_.runtime,
            .blocking = resources_.blocking,
            .clock = resources_.clock,
            .generation = session->generation,
            .alive = session->alive,
            .alive_epoch = session->alive_epoch,
            .cancellation = session->cancellation->subscribe(),
            .timeout = config_.actor_operation_timeout,
        };
        spawn_completion(inbox_, resources_.runtime, run_actor_operation(std::move(context), std::move(operation)));
        // One start per call; the loop exists only to step over superseded requests.
        return;
    }
}

void ControlActorState::start_next_input_operation(GameStreamSessionId session_id) {
    auto* session = find_session(session_id);
    // Stricter than the actor queue: input stops as soon as a terminate is accepted, whereas the
    // terminate itself must still be started there.
    if (session == nullptr || session->running_input_sequence || session->tombstone_or_terminating()) return;
    if (session->input_operations.empty()) return;
    auto operation = std::move(session->input_operations.front());
    session->input_operations.pop_front();
    session->running_input_sequence = operation.sequence;
    InputOperationContext context{
        .guard = resources_.guard,
        .capability = session->capability,
        .input = resources_.input,
        .blocking = resources_.blocking,
        .generation = session->generation,
    };
    spawn_completion(inbox_, resources_.runtime, run_input_operation(std::move(context), std::move(operation)));
}

std::expected<std::vector<std::uint8_t>, ActorError> ControlActorState::protect(
    GameStreamSessionId session_id, std::span<const std::uint8_t> plaintext) const {
    // Keys are looked up on every call, so a session without keys yields not_registered instead of
    // an unprotected datagram.
    const auto* keys = auth_.find(session_id);
    if (keys == nullptr) return std::unexpected(ActorError::not_registered(session_id));
    auto datagram = protect_with_key(plaintext, keys->mac_key);
    if (!datagram) return std::unexpected(ActorError::auth(datagram.error()));
    return std::move(*datagram);
}

// The parameters are taken by value so that they live in the coroutine frame until the send has
// finished.
asio::awaitable<ControlActorState::Result> ControlActorState::send(std::vector<std::uint8_t> datagram,
                                                                   Endpoint destination,
                                                                   std::optional<SourceRoute> route) {
    const auto sent = co_await gamestream::udp::send_to(resources_.socket, datagram, destination, route);
    if (!sent) co_return std::unexpected(ActorError::io(sent.error()));
    co_return Result{};
}

asio::awaitable<ControlActorState::Result> ControlActorState::commit_response(GameStreamSessionId session_id,
                                                                              std::uint32_t sequence,
                                                                              std::vector<std::uint8_t> plaintext,
                                                                              Endpoint destination,
                                                                              std::optional<SourceRoute> route) {
    auto* session = find_session(session_id);
    if (session == nullptr) co_return std::unexpected(ActorError::not_registered(session_id));
    // Must precede caching, which moves the plaintext away; a failure here leaves the cache
    // untouched.
    auto datagram = protect(session_id, plaintext);
    if (!datagram) co_return std::unexpected(datagram.error());
    // Cached before the send, so the answer is kept for a retransmission even if the datagram
    // fails or is lost. The session is not touched after this point, where the coroutine may
    // suspend.
    session->cache_response(sequence, std::move(plaintext));
    co_return co_await send(std::move(*datagram), destination, route);
}

}  // namespace lumaris::service
