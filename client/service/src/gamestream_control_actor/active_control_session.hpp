#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async/watch_channel.hpp"
#include "gamestream/authenticated_peer_cell.hpp"
#include "gamestream/source_route.hpp"
#include "gamestream_control_actor/control_handler.hpp"
#include "gamestream_control_actor/control_response.hpp"
#include "gamestream_control_actor/control_session.hpp"
#include "gamestream_control_actor/queued_operations.hpp"
#include "gamestream_input_ordering/input_ordering.hpp"

namespace lumaris::service {

using ControlActorTime = std::chrono::steady_clock::time_point;

// The control actor's record of one registered session. Owned by the actor's task alone; only
// `alive` and the receivers of `cancellation` are shared with running operations.
struct ActiveControlSession {
    ActiveControlSession(const PortableGameStreamControlSession& record, std::uint64_t registration_generation,
                         ControlActorTime now);

    // One runs at a time; queued after quality requests were folded.
    std::deque<QueuedActorOperation> actor_operations;
    std::deque<QueuedInputOperation> input_operations;
    // Answers a superseded quality request.
    std::optional<PortableGameStreamControlResponse> last_quality_response;
    GameStreamInputOrderingTracker input_ordering;
    std::optional<std::uint32_t> newest_cached_sequence;
    std::optional<std::uint32_t> running_actor_sequence;
    std::optional<std::uint32_t> running_input_sequence;
    std::optional<std::uint32_t> committed_quality_sequence;
    // The newest quality request, queued or committed.
    std::optional<std::uint32_t> quality_intent_sequence;
    // The lease runs from the last authenticated datagram.
    ControlActorTime last_activity;
    // Set once the terminate operation completed: the tombstone's lifetime runs from here.
    std::optional<ControlActorTime> terminated_at;
    // The viewer address the session's control channel is bound to.
    std::optional<boost::asio::ip::udp::endpoint> bound_source;
    ControlSessionAlive alive;
    std::uint64_t alive_epoch;
    std::shared_ptr<const GameStreamSessionCapability> capability;
    std::shared_ptr<AuthenticatedGameStreamPeerCell> video_peer_cell;
    std::shared_ptr<AuthenticatedGameStreamPeerCell> audio_peer_cell;
    // Response plaintexts of the last 64 sequences, for retransmitted requests.
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> response_cache;
    // Sequences of operations queued or running.
    std::unordered_set<std::uint32_t> actor_sequences;
    std::unordered_set<std::uint32_t> input_sequences;
    // Raised (or dropped) to cancel the operations that watch it.
    std::optional<WatchSender<bool>> cancellation;
    // Fixed for the registration: a completion of another generation is stale.
    std::uint64_t generation;
    // The local address and interface the session's first request arrived on.
    std::optional<SourceRoute> source_route;
    GameStreamQualityContext quality_context;
    // A terminate request was accepted: no lease expiry, no new work.
    bool terminating = false;

    GameStreamSessionId session_id() const { return capability->session_id; }
    bool tombstone_or_terminating() const { return terminating || terminated_at.has_value(); }
    // The running input operation and the queued ones.
    std::size_t pending_input_operations() const;

    // Keeps the first plaintext of a sequence; evicts entries 64 or more behind the newest.
    void cache_response(std::uint32_t sequence, std::vector<std::uint8_t> plaintext);
    const std::vector<std::uint8_t>* cached_response(std::uint32_t sequence) const;

    // Folds queued quality requests into a quality operation, then queues it at the back (at
    // the front for the terminate request).
    void enqueue_actor_operation(QueuedActorOperation operation, bool at_front);
    // The newest of the committed quality sequence and the quality requests still queued.
    void refresh_quality_intent_after_failure();
    // Drops the queued actor operations and their sequences.
    void drop_queued_actor_operations();
};

enum class PeerCellClearing { StopAtFirstFailure, ClearBoth };

// Clears the authenticated peer of the video cell, then of the audio cell; answers the first
// failure.
std::expected<void, AuthenticatedGameStreamPeerError> clear_peer_cells(AuthenticatedGameStreamPeerCell& video,
                                                                       AuthenticatedGameStreamPeerCell& audio,
                                                                       PeerCellClearing clearing);

}  // namespace lumaris::service
