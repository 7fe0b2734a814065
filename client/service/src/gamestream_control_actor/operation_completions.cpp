/*
 * Takes finished operations back into their session, answers the client and starts the next queued
 * operation. A completion counts only if its session still exists with the same generation and
 * still has that sequence in its running slot; otherwise it is dropped as a success. For actor
 * operations all answers are first encoded, protected and cached, and only then sent, so the
 * session is fully updated before the coroutine can suspend. Input operations take a shorter path
 * and get a plain acknowledgement.
 */
#include "gamestream_control_actor/control_actor_state.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using ActorError = PortableGameStreamControlActorError;
using Disposition = GameStreamControlDisposition;
using Response = PortableGameStreamControlResponse;

// One protected answer waiting to be sent, with the route its request came in on, since folded
// requests may each have a different source.
struct OutgoingDatagram {
    std::vector<std::uint8_t> datagram;
    boost::asio::ip::udp::endpoint destination;
    std::optional<SourceRoute> route;
};

ActorError wrong_typed_response() {
    return ActorError::response_disposition_mismatch("handler returned the wrong typed response");
}

// The answer a disposition requires: a quality answer only for live quality protocols.
bool answer_matches(const Disposition& disposition, const Response& answer) {
    if (std::holds_alternative<Disposition::Terminate>(disposition.kind)) {
        return std::holds_alternative<Response::GenericAck>(answer.response);
    }
    if (std::holds_alternative<Disposition::DisplayModes>(disposition.kind)) {
        return std::holds_alternative<Response::DisplayModes>(answer.response);
    }
    if (std::holds_alternative<Disposition::DisplayResolution>(disposition.kind)) {
        return std::holds_alternative<Response::DisplayResolution>(answer.response);
    }
    if (const auto* quality = std::get_if<Disposition::Quality>(&disposition.kind)) {
        // V1 requests are answered with a plain acknowledgement, so a Quality response would be a
        // mismatch for them.
        if (quality->protocol == GameStreamQualityProtocol::V1) {
            return std::holds_alternative<Response::GenericAck>(answer.response);
        }
        return std::holds_alternative<Response::Quality>(answer.response);
    }
    // A disposition without a rule above matches no answer, so its result becomes an error instead
    // of being sent.
    return false;
}

// Yields plaintext rather than a finished datagram because the caller needs both: the protected
// form to send and the plaintext to cache.
std::expected<std::vector<std::uint8_t>, ActorError> encode_answer(std::uint32_t sequence, const Response& answer) {
    auto plaintext = encode_response_plaintext(sequence, answer);
    if (!plaintext) return std::unexpected(ActorError::invalid_response(std::string(plaintext.error())));
    return std::move(*plaintext);
}

// A folded request is answered with the committed quality in its own protocol version.
Response deferred_answer(const DeferredQualityResponse& deferred, const Response::Quality& committed) {
    if (deferred.protocol_version == GameStreamQualityProtocol::V1) return Response{Response::GenericAck{}};
    // Works on a copy, since the same committed answer serves every folded request and only the
    // protocol differs.
    auto answer = committed;
    answer.protocol = deferred.protocol_version;
    return Response{answer};
}

}  // namespace

asio::awaitable<ControlActorState::Result> ControlActorState::finish_actor_operation(
    ActorOperationCompletion completion) {
    auto* session = find_session(completion.session_id);
    // An empty running slot compares unequal to any sequence, so a completion that arrives after
    // the slot was cleared is dropped here too.
    if (session == nullptr || session->generation != completion.generation ||
        session->running_actor_sequence != completion.sequence) {
        co_return Result{};
    }
    const auto& operation = completion.operation;
    // The slot is freed before anything can fail, because start_next_actor_operation does nothing
    // while it is set and the queue would stall.
    session->running_actor_sequence.reset();
    session->actor_sequences.erase(completion.sequence);
    for (const auto& deferred : operation.deferred_responses) session->actor_sequences.erase(deferred.sequence);

    const bool terminate = std::holds_alternative<Disposition::Terminate>(operation.disposition.kind);
    std::vector<OutgoingDatagram> outgoing;
    // Answers cached before a failure stay and answer their retransmissions.
    const auto answer_all = [&]() -> Result {
        if (!completion.result) return std::unexpected(completion.result.error());
        // A terminate was accepted while this operation ran, so its result is discarded, even a
        // successful one.
        if (session->terminating && !terminate)
            return std::unexpected(ActorError::of(ActorError::Kind::OperationCancelled));
        const auto& answer = *completion.result;
        if (!answer_matches(operation.disposition, answer)) return std::unexpected(wrong_typed_response());
        const auto* quality_answer = std::get_if<Response::Quality>(&answer.response);
        if (is_quality_operation(operation.disposition)) {
            // The sequence is recorded for every protocol, but the answer below only when it
            // carries quality values, so a V1 commit leaves the earlier last_quality_response in
            // place.
            session->committed_quality_sequence = completion.sequence;
            if (quality_answer != nullptr) session->last_quality_response = answer;
        }
        const auto add = [&](std::uint32_t sequence, const Response& response, const Endpoint& destination,
                             const std::optional<SourceRoute>& route) -> Result {
            auto plaintext = encode_answer(sequence, response);
            if (!plaintext) return std::unexpected(plaintext.error());
            // Protecting comes before caching because caching moves the plaintext away, and a
            // failure here then leaves nothing cached for this sequence.
            auto datagram = protect(completion.session_id, *plaintext);
            if (!datagram) return std::unexpected(datagram.error());
            session->cache_response(sequence, std::move(*plaintext));
            outgoing.push_back({std::move(*datagram), destination, route});
            return {};
        };
        if (auto added = add(completion.sequence, answer, operation.source, operation.source_route); !added) {
            return added;
        }
        // The loop below dereferences quality_answer, so folded requests cannot be answered
        // without one.
        if (!operation.deferred_responses.empty() && quality_answer == nullptr) {
            return std::unexpected(
                ActorError::response_disposition_mismatch("superseded quality operation has no authoritative commit"));
        }
        // If 9 absorbed 8, which had absorbed 7 before, the answers go out as 9, 8, 7.
        for (const auto& deferred : operation.deferred_responses) {
            if (auto added = add(deferred.sequence, deferred_answer(deferred, *quality_answer), deferred.source,
                                 deferred.source_route);
                !added) {
                return added;
            }
        }
        return {};
    };

    if (auto answered = answer_all(); !answered) {
        // A failed terminate still ends the session's queue: once terminated_at is set,
        // start_next_actor_operation returns at once.
        if (terminate) {
            session->drop_queued_actor_operations();
            session->terminated_at = resources_.clock->now();
        } else {
            // The intent must be refreshed before the next start, which uses it to decide which
            // queued quality requests are superseded.
            if (is_quality_operation(operation.disposition)) session->refresh_quality_intent_after_failure();
            start_next_actor_operation(completion.session_id);
        }
        co_return answered;
    }
    // Done before the first send, so whatever runs while that send is suspended already sees the
    // session as ended.
    if (terminate) {
        session->input_ordering = {};
        session->drop_queued_actor_operations();
        session->terminated_at = resources_.clock->now();
        session->alive->store(false);
    }
    Result sent;
    for (auto& datagram : outgoing) {
        sent = co_await send(std::move(datagram.datagram), datagram.destination, datagram.route);
        // The first failed send stops the rest, whose answers are already cached.
        if (!sent) break;
    }
    // Passes the id, not the session pointer, because the session may have changed or gone while
    // the sends were suspended.
    if (!terminate) start_next_actor_operation(completion.session_id);
    co_return sent;
}

asio::awaitable<ControlActorState::Result> ControlActorState::finish_input_operation(
    InputOperationCompletion completion) {
    auto* session = find_session(completion.session_id);
    if (session == nullptr || session->generation != completion.generation ||
        session->running_input_sequence != completion.sequence) {
        co_return Result{};
    }
    session->running_input_sequence.reset();
    session->input_sequences.erase(completion.sequence);
    // A failed injection is neither acknowledged nor cached, and its sequence was erased above, so
    // queue_input does not treat a retransmission as a duplicate.
    if (!completion.result) {
        start_next_input_operation(completion.session_id);
        co_return std::unexpected(completion.result.error());
    }
    Result answered;
    // For a session that is ending, the acknowledgement is left out and the result stays a
    // success.
    if (!session->tombstone_or_terminating()) {
        const auto& operation = completion.operation;
        auto ack = generic_ack_plaintext(completion.sequence);
        answered = co_await commit_response(completion.session_id, completion.sequence, std::move(ack),
                                            operation.source, operation.source_route);
    }
    start_next_input_operation(completion.session_id);
    co_return answered;
}

}  // namespace lumaris::service
