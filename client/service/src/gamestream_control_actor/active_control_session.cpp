/*
 * Keeps the books of one registered control session: its queued operations, its newest quality
 * request and the responses kept for retransmitted requests. Sequence numbers tie these together
 * and are compared with control_sequence_is_newer or by unsigned distance, not with a plain
 * less-than. Nothing here locks, so the record relies on being used from the actor's task alone.
 * Clearing the two peer cells stands apart and works on the cells it is given.
 */
#include "gamestream_control_actor/active_control_session.hpp"

#include <algorithm>

#include "gamestream_control_messages/control_sequence.hpp"

namespace lumaris::service {

namespace {

constexpr std::uint32_t kReplayWindow = 64;

std::optional<std::uint32_t> newest_of(std::optional<std::uint32_t> current, std::uint32_t candidate) {
    if (!current || control_sequence_is_newer(candidate, *current)) return candidate;
    return current;
}

}  // namespace

// The alive flag and the cancellation watch are new for each registration, while the capability
// and peer cells are shared with the record. alive_epoch and generation start from the same
// number.
ActiveControlSession::ActiveControlSession(const PortableGameStreamControlSession& record,
                                           std::uint64_t registration_generation, ControlActorTime now)
    : last_activity(now),
      alive(std::make_shared<std::atomic<bool>>(true)),
      alive_epoch(registration_generation),
      capability(record.capability),
      video_peer_cell(record.video_peer_cell),
      audio_peer_cell(record.audio_peer_cell),
      cancellation(std::in_place, false),
      generation(registration_generation),
      quality_context(record.quality_context) {
    response_cache.reserve(kReplayWindow);
}

std::size_t ActiveControlSession::pending_input_operations() const {
    return input_operations.size() + (running_input_sequence ? 1 : 0);
}

void ActiveControlSession::cache_response(std::uint32_t sequence, std::vector<std::uint8_t> plaintext) {
    if (!newest_cached_sequence || control_sequence_is_newer(sequence, *newest_cached_sequence)) {
        newest_cached_sequence = sequence;
        // The unsigned difference survives wrap-around: sequence 100 evicts 36 (distance 64) and
        // keeps 37, and sequence 2 keeps 0xFFFFFFFF (distance 3). This must run for a new newest
        // sequence only: a late 98 would see 100 at a distance of 2^32 - 2 and evict it.
        std::erase_if(response_cache, [&](const auto& entry) { return sequence - entry.first >= kReplayWindow; });
    }
    response_cache.try_emplace(sequence, std::move(plaintext));
}

// The pointer refers into the cache, so don't hold it across a later cache_response, which may
// evict the entry.
const std::vector<std::uint8_t>* ActiveControlSession::cached_response(std::uint32_t sequence) const {
    const auto found = response_cache.find(sequence);
    return found == response_cache.end() ? nullptr : &found->second;
}

void ActiveControlSession::enqueue_actor_operation(QueuedActorOperation operation, bool at_front) {
    // Folding comes before queueing, so the queue it searches holds earlier requests and not this
    // operation itself.
    if (is_quality_operation(operation.disposition)) fold_queued_quality_requests(actor_operations, operation);
    actor_sequences.insert(operation.sequence);
    if (at_front) {
        actor_operations.push_front(std::move(operation));
    } else {
        actor_operations.push_back(std::move(operation));
    }
}

void ActiveControlSession::refresh_quality_intent_after_failure() {
    // Rebuilt from the committed sequence, so a failed request that has left the queue no longer
    // counts. With 5 committed and 9 queued the intent is 9; with nothing queued it falls back to
    // 5.
    auto intent = committed_quality_sequence;
    for (const auto& operation : actor_operations) {
        if (is_quality_operation(operation.disposition)) intent = newest_of(intent, operation.sequence);
    }
    quality_intent_sequence = intent;
}

void ActiveControlSession::drop_queued_actor_operations() {
    actor_operations.clear();
    actor_sequences.clear();
}

std::expected<void, AuthenticatedGameStreamPeerError> clear_peer_cells(AuthenticatedGameStreamPeerCell& video,
                                                                       AuthenticatedGameStreamPeerCell& audio,
                                                                       PeerCellClearing clearing) {
    auto cleared = video.update(std::nullopt);
    if (!cleared && clearing == PeerCellClearing::StopAtFirstFailure) return cleared;
    auto audio_cleared = audio.update(std::nullopt);
    // When both updates fail, the video cell's error is the one reported.
    return cleared ? audio_cleared : cleared;
}

}  // namespace lumaris::service
