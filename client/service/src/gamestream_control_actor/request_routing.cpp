/*
 * Decides what happens to each decoded control request: answer it at once, queue it as input or
 * actor work, or end the session. A fresh request carries a packet that is committed only once the
 * request is accepted, so a refusal on the way leaves it uncommitted; a retransmission arrives
 * without one. The queueing methods only change session state and do not start the work. Quality
 * requests are also measured against the session's newest quality sequence, which decides whether
 * they run or get an existing answer.
 */
#include "gamestream_control_actor/control_actor_state.hpp"
#include "gamestream_control_messages/control_sequence.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using ActorError = PortableGameStreamControlActorError;
using Disposition = GameStreamControlDisposition;

// Records a fresh request as accepted; a retransmission was accepted before.
void commit_packet(std::optional<ControlActorState::FreshRequest>& fresh) {
    if (fresh) std::move(fresh->packet).commit();
}

ActorError queue_full() {
    return ActorError::of(ActorError::Kind::QueueFull);
}

}  // namespace

asio::awaitable<ControlActorState::Result> ControlActorState::route_disposition(
    GameStreamSessionId session_id, GameStreamControlDisposition disposition, std::optional<GameStreamInputEvent> input,
    std::optional<FreshRequest> fresh, Endpoint source, SourceRoute route) {
    // The lookup is not checked, so the caller must pass the id of a session that exists.
    auto& session = *find_session(session_id);
    const auto sequence = disposition.sequence;
    // Handled before the ordering commit below, because queue_input may still refuse the event and
    // commits the ordering itself once it has room.
    if (std::holds_alternative<Disposition::Input>(disposition.kind)) {
        co_return queue_input(session, sequence, std::move(input), fresh, source, route);
    }
    if (fresh) commit_ordering(session.input_ordering, sequence, fresh->ordering_targets);

    // These need no handler, so they are acknowledged immediately and skip the queues.
    if (std::holds_alternative<Disposition::Heartbeat>(disposition.kind) ||
        std::holds_alternative<Disposition::KeyframeLatched>(disposition.kind)) {
        commit_packet(fresh);
        auto ack = generic_ack_plaintext(sequence);
        co_return co_await commit_response(session_id, sequence, std::move(ack), source, route);
    }
    if (const auto* quality = std::get_if<Disposition::Quality>(&disposition.kind)) {
        const auto intent = session.quality_intent_sequence;
        // An equal sequence is not newer: with an intent of 9, both 8 and a repeated 9 are
        // answered here, while 10 goes on to the queue.
        if (intent && !control_sequence_is_newer(sequence, *intent)) {
            co_return co_await answer_superseded_quality(session_id, *quality, sequence, std::move(fresh), source,
                                                         route);
        }
    }
    if (std::holds_alternative<Disposition::Terminate>(disposition.kind)) {
        co_return accept_terminate(session, std::move(disposition), fresh, source, route);
    }
    co_return queue_actor_request(session, std::move(disposition), fresh, source, route);
}

// Input is acknowledged once it was injected.
ControlActorState::Result ControlActorState::queue_input(ActiveControlSession& session, std::uint32_t sequence,
                                                         std::optional<GameStreamInputEvent> input,
                                                         std::optional<FreshRequest>& fresh, const Endpoint& source,
                                                         const SourceRoute& route) {
    if (!input)
        return std::unexpected(
            ActorError::response_disposition_mismatch("input dispatch did not retain its platform event"));
    // A retransmission of input that is still queued or running is a success with nothing to do;
    // the first copy's completion sends the acknowledgement. Queueing it again would inject the
    // event twice.
    if (!fresh && session.input_sequences.contains(sequence)) return {};
    // Checked before any commit, so a refused event leaves both the ordering and the packet as
    // they were.
    if (session.pending_input_operations() >= kMaxPendingInputOperations) return std::unexpected(queue_full());
    if (fresh) commit_ordering(session.input_ordering, sequence, fresh->ordering_targets);
    commit_packet(fresh);
    session.input_sequences.insert(sequence);
    session.input_operations.push_back(QueuedInputOperation{
        .event = std::move(*input), .sequence = sequence, .source = source, .source_route = route});
    return {};
}

// A quality request overtaken by a newer one gets the newest committed answer, in its own
// protocol version; until there is one it is refused uncommitted, so that its retransmission
// is handled again later.
asio::awaitable<ControlActorState::Result> ControlActorState::answer_superseded_quality(
    GameStreamSessionId session_id, GameStreamControlDisposition::Quality quality, std::uint32_t sequence,
    std::optional<FreshRequest> fresh, Endpoint source, SourceRoute route) {
    auto& session = *find_session(session_id);
    // A V1 answer carries no quality values, so it does not have to wait for a committed one.
    if (quality.protocol == GameStreamQualityProtocol::V1) {
        commit_packet(fresh);
        auto ack = generic_ack_plaintext(sequence);
        co_return co_await commit_response(session_id, sequence, std::move(ack), source, route);
    }
    const auto* committed =
        session.last_quality_response
            ? std::get_if<PortableGameStreamControlResponse::Quality>(&session.last_quality_response->response)
            : nullptr;
    if (committed == nullptr) co_return std::unexpected(queue_full());
    auto answer = *committed;
    answer.protocol = quality.protocol;
    // Encoded before the packet is committed, so that an encoding error also leaves the request
    // unaccepted.
    auto plaintext = encode_response_plaintext(sequence, PortableGameStreamControlResponse{answer});
    if (!plaintext) co_return std::unexpected(ActorError::invalid_response(std::string(plaintext.error())));
    commit_packet(fresh);
    co_return co_await commit_response(session_id, sequence, std::move(*plaintext), source, route);
}

ControlActorState::Result ControlActorState::queue_actor_request(ActiveControlSession& session,
                                                                 GameStreamControlDisposition disposition,
                                                                 std::optional<FreshRequest>& fresh,
                                                                 const Endpoint& source, const SourceRoute& route) {
    // The limit applies to the queue as it would be after folding. With 16 queued, one of them
    // quality, a new quality request counts 15 and is accepted, while a display request counts 16
    // and is refused.
    if (queued_operation_count_after_coalescing(session.actor_operations, disposition) >= kMaxQueuedActorOperations) {
        return std::unexpected(queue_full());
    }
    const auto sequence = disposition.sequence;
    if (is_quality_operation(disposition)) {
        const auto intent = session.quality_intent_sequence;
        // The intent only moves forward. It is raised on acceptance, not on completion, so older
        // quality requests count as superseded from now on.
        if (!intent || control_sequence_is_newer(sequence, *intent)) session.quality_intent_sequence = sequence;
    }
    commit_packet(fresh);
    // A retransmission of work that is still queued or running is accepted without a second entry.
    if (!session.actor_sequences.contains(sequence)) {
        session.enqueue_actor_operation(
            QueuedActorOperation{
                .disposition = std::move(disposition), .sequence = sequence, .source = source, .source_route = route},
            false);
    }
    return {};
}

// A terminate request cancels the session's running work, drops its queued work and stops its
// media at once; its own operation jumps the queue.
ControlActorState::Result ControlActorState::accept_terminate(ActiveControlSession& session,
                                                              GameStreamControlDisposition disposition,
                                                              std::optional<FreshRequest>& fresh,
                                                              const Endpoint& source, const SourceRoute& route) {
    session.terminating = true;
    // The running operation shares the old flag and sees it turn false. The terminate operation
    // needs a flag of its own that is still true, so a new one is created rather than the old one
    // being reset; cancellation is replaced for the same reason.
    session.alive->store(false);
    session.alive = std::make_shared<std::atomic<bool>>(true);
    session.cancellation.emplace(false);
    session.alive_epoch = session.generation;
    session.actor_operations.clear();
    session.input_operations.clear();
    // Rebuilt to hold just the running work: with 5 running and 6 and 7 queued, the set becomes 5
    // alone. Keeping 5 means a retransmission of it is still recognised.
    session.actor_sequences.clear();
    if (session.running_actor_sequence) session.actor_sequences.insert(*session.running_actor_sequence);
    session.input_sequences.clear();
    if (session.running_input_sequence) session.input_sequences.insert(*session.running_input_sequence);
    // On failure the request is neither committed nor queued, but the session stays marked as
    // terminating and its queued work is already gone.
    if (auto cleared =
            clear_peer_cells(*session.video_peer_cell, *session.audio_peer_cell, PeerCellClearing::StopAtFirstFailure);
        !cleared) {
        return std::unexpected(ActorError::peer_cell(cleared.error()));
    }
    commit_packet(fresh);
    const auto sequence = disposition.sequence;
    // A retransmitted terminate that is already running is not queued again. One that was still
    // waiting was cleared above, so it is queued anew here.
    if (!session.actor_sequences.contains(sequence)) {
        session.enqueue_actor_operation(
            QueuedActorOperation{
                .disposition = std::move(disposition), .sequence = sequence, .source = source, .source_route = route},
            true);
    }
    return {};
}

}  // namespace lumaris::service
