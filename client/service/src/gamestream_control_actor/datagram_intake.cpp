/*
 * Takes a received control datagram from authentication to an answer or a queued operation.
 * process_datagram verifies it and splits fresh requests from retransmissions; a session's first
 * fresh request goes on to open the channel. Checks on session, source and route come before the
 * dispatch, and route_disposition then answers or queues the result. A fresh packet is committed
 * only late on its path, so a request refused earlier does not use up its sequence and can be sent
 * again.
 */
#include <fmt/format.h>

#include "gamestream/udp.hpp"
#include "gamestream_control_actor/bound_source.hpp"
#include "gamestream_control_actor/control_actor_state.hpp"
#include "gamestream_control_dispatch/control_dispatch.hpp"
#include "gamestream_control_messages/control_message_parser.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using ActorError = PortableGameStreamControlActorError;
using Disposition = GameStreamControlDisposition;

constexpr char kIntakeLogTarget[] = "lumaris_service::gamestream";

std::string source_route_text(const SourceRoute& route) {
    return fmt::format("{} (interface {})", route.local_ip.to_string(), route.interface_index);
}

}  // namespace

asio::awaitable<ControlActorState::Result> ControlActorState::process_datagram(std::span<const std::uint8_t> datagram,
                                                                               Endpoint source, SourceRoute route) {
    // Nothing in the datagram is used before this succeeds; the session id and sequence that
    // follow come from the verified packet.
    auto verified = auth_.verify(datagram);
    if (!verified) co_return std::unexpected(ActorError::auth(verified.error()));
    // Id and freshness are copied out now because the packet is moved into its handler below.
    const auto session_id = verified->session_id();
    const bool fresh = verified->fresh();
    Result processed;
    if (fresh) {
        processed = co_await process_fresh_control(std::move(*verified), source, route);
    } else {
        processed = co_await process_duplicate(std::move(*verified), source, route);
    }
    // A retransmission may have queued its request again.
    if (processed) {
        // Both starts take the session id and not a pointer, since the handler has suspended in
        // between and the session may have changed. A rejected datagram starts nothing.
        start_next_actor_operation(session_id);
        start_next_input_operation(session_id);
    }
    co_return processed;
}

// A retransmission of an accepted request: answered from the cache, left to its operation,
// or, when its answer was lost with a failed operation, handled again without a new commit.
asio::awaitable<ControlActorState::Result> ControlActorState::process_duplicate(VerifiedControlPacket packet,
                                                                                Endpoint source, SourceRoute route) {
    const auto session_id = packet.session_id();
    const auto sequence = packet.sequence();
    auto* session = find_session(session_id);
    if (session == nullptr) co_return std::unexpected(ActorError::not_registered(session_id));
    // Source and route are checked before the activity time is renewed, so a replay arriving from
    // elsewhere does not keep the session alive.
    if (auto checked = require_recorded_source(*session, source); !checked) co_return checked;
    if (auto checked = require_same_route(*session, route); !checked) co_return checked;
    session->last_activity = resources_.clock->now();

    // Looked up before the terminating check below, so a viewer that lost the answer to its last
    // request can still get it while the session is on its way out. The cache holds plaintext, so
    // the answer is protected anew for each resend.
    if (const auto* cached = session->cached_response(sequence)) {
        auto datagram = protect(session_id, *cached);
        if (!datagram) co_return std::unexpected(datagram.error());
        co_return co_await send(std::move(*datagram), source, route);
    }
    if (session->tombstone_or_terminating()) co_return std::unexpected(ActorError::not_registered(session_id));
    // Asked only once the cache had no answer, as from here on the request may cause work again.
    if (auto checked = require_guard_control_peer(*resources_.guard, *session, session_id, source); !checked) {
        co_return checked;
    }
    // The operation for this sequence is still pending. Success without an answer is right here:
    // queueing it again would run it twice, and its own completion brings the response.
    if (session->actor_sequences.contains(sequence)) co_return Result{};

    const auto message = parse_game_stream_control_message(packet.plaintext());
    if (!message) co_return std::unexpected(ActorError::message(message.error()));
    GuardedControlSink sink(*resources_.handler, session_id);
    auto disposition = dispatch_game_stream_control(*message, session->quality_context, sink);
    if (!disposition) co_return std::unexpected(ActorError::dispatch(disposition.error()));
    // A heartbeat has no operation that could have failed and lost its answer, so an accepted one
    // missing from the cache is an error and not a case to handle again.
    if (std::holds_alternative<Disposition::Heartbeat>(disposition->kind)) {
        co_return std::unexpected(ActorError::response_disposition_mismatch("committed replay has no cached response"));
    }
    auto input = sink.take_input();
    // Left empty to tell route_disposition that the sequence is already committed; the request is
    // then queued or answered without a second commit.
    std::optional<FreshRequest> retransmitted;
    co_return co_await route_disposition(session_id, std::move(*disposition), std::move(input),
                                         std::move(retransmitted), source, route);
}

asio::awaitable<ControlActorState::Result> ControlActorState::process_fresh_control(VerifiedControlPacket packet,
                                                                                    Endpoint source,
                                                                                    SourceRoute route) {
    const auto session_id = packet.session_id();
    const auto sequence = packet.sequence();
    auto message = parse_game_stream_control_message(packet.plaintext());
    if (!message) co_return std::unexpected(ActorError::message(message.error()));
    // The sequence inside the message must match the packet's, because the answer and its cache
    // entry are filed under that number.
    if (message->sequence != sequence) co_return std::unexpected(ActorError::of(ActorError::Kind::SequenceMismatch));
    auto* session = find_session(session_id);
    if (session == nullptr || session->tombstone_or_terminating()) {
        co_return std::unexpected(ActorError::not_registered(session_id));
    }
    // Branches off before the source check, since no source is bound until the first request has
    // been handled.
    if (packet.first()) {
        co_return co_await process_first_request(std::move(packet), std::move(*message), source, route);
    }

    // As with retransmissions, only a packet from the bound source and the same route renews the
    // activity time.
    if (auto checked = require_bound_source(*resources_.guard, *session, session_id, source); !checked) {
        co_return checked;
    }
    if (auto checked = require_same_route(*session, route); !checked) co_return checked;
    session->last_activity = resources_.clock->now();

    // Compares the input with what the session has already accepted, because UDP can deliver an
    // older state after a newer one.
    auto ordered = prepare_ordered_packet(session->input_ordering, *message);
    if (ordered.stale()) {
        // A stale request is still committed and acknowledged, though never dispatched. Without
        // the answer the viewer would keep resending input that can no longer apply.
        std::move(packet).commit();
        auto ack = generic_ack_plaintext(sequence);
        co_return co_await commit_response(session_id, sequence, std::move(ack), source, route);
    }
    auto& apply = std::get<OrderedControlPacket::Apply>(ordered.outcome);
    GuardedControlSink sink(*resources_.handler, session_id);
    // Dispatches the message that the ordering step returned, not the one parsed above.
    auto disposition = dispatch_game_stream_control(apply.message, session->quality_context, sink);
    if (!disposition) co_return std::unexpected(ActorError::dispatch(disposition.error()));
    auto input = sink.take_input();
    // The packet travels on uncommitted, together with its ordering targets, so that sequence and
    // input ordering are recorded as accepted in one place, once the request has been taken.
    std::optional<FreshRequest> fresh(FreshRequest{std::move(packet), std::move(apply.targets)});
    co_return co_await route_disposition(session_id, std::move(*disposition), std::move(input), std::move(fresh),
                                         source, route);
}

// The session's first request opens its control channel: it binds the viewer's address in
// the guard and pins the local route that the session's media will leave from.
asio::awaitable<ControlActorState::Result> ControlActorState::process_first_request(VerifiedControlPacket packet,
                                                                                    GameStreamControlMessage message,
                                                                                    Endpoint source,
                                                                                    SourceRoute route) {
    const auto session_id = packet.session_id();
    const auto sequence = packet.sequence();
    // Checked before the guard is touched: any other message leaves the session unbound and its
    // first sequence unused.
    if (!std::holds_alternative<GameStreamControlMessage::MediaReady>(message.body)) {
        co_return std::unexpected(ActorError::of(ActorError::Kind::FirstRequestNotMediaReady));
    }
    // Bound before the commit: a source the guard refuses must leave the session openable by
    // a retransmission from the viewer's own address.
    auto* session = find_session(session_id);
    const auto bound =
        resources_.guard->bind_udp_peer(*session->capability, session_id, GameStreamUdpChannel::Control, source);
    if (!bound) co_return std::unexpected(ActorError::guard(bound.error()));
    const auto committed = std::move(packet).commit();
    // The commit reports what it recorded. A difference from the verified packet, or a commit that
    // was not fresh, stops the opening before the session stores a source or route.
    if (committed.session_id != session_id || committed.sequence != sequence || !committed.fresh) {
        co_return std::unexpected(ActorError::of(ActorError::Kind::SequenceMismatch));
    }
    session->bound_source = source;
    session->source_route = route;
    // Both media cells get the route before the dispatch below, which can ask the handler for a
    // keyframe; video must not be prompted while its route is still unset.
    if (auto pinned = session->video_peer_cell->set_source_route(route); !pinned) {
        co_return std::unexpected(ActorError::peer_cell(pinned.error()));
    }
    if (auto pinned = session->audio_peer_cell->set_source_route(route); !pinned) {
        co_return std::unexpected(ActorError::peer_cell(pinned.error()));
    }
    session->last_activity = resources_.clock->now();
    GuardedControlSink sink(*resources_.handler, session_id);
    if (auto dispatched = dispatch_game_stream_control(message, session->quality_context, sink); !dispatched) {
        co_return std::unexpected(ActorError::dispatch(dispatched.error()));
    }
    auto ack = generic_ack_plaintext(sequence);
    // The session pointer is not used after this suspension; code added below should look the
    // session up again by its id.
    auto answered = co_await commit_response(session_id, sequence, std::move(ack), source, route);
    // A failed answer is returned here, so the log line below appears only for an acknowledgement
    // that was sent.
    if (!answered) co_return answered;
    log::info(kIntakeLogTarget, "Portable GameStream MediaReady ACK sent: session={}, peer={}, source_route={}", session_id,
              gamestream::udp::endpoint_text(source), source_route_text(route));
    co_return Result{};
}

}  // namespace lumaris::service
