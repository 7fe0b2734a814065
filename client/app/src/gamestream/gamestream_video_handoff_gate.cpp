/*
 * Decides when an assembled frame may leave the worker and which frames to give up when the
 * consumer lags. offer sends a frame at once or queues it behind the one in flight, and
 * acknowledge releases the next. Any break in the sequence leads to a wait for a key frame, with
 * one request until that arrives.
 */
#include "gamestream/gamestream_video_handoff_gate.hpp"

#include <algorithm>

namespace lumaris::app {

namespace {
constexpr std::int64_t kHandoffStaleAfterUs = 500'000;
}  // namespace

// Exactly 500000 µs is still fresh, 500001 is stale; a send time ahead of now counts as age 0.
bool isGameStreamVideoHandoffStale(std::int64_t nowUs, std::int64_t sentUs) {
    return std::max<std::int64_t>(0, nowUs - sentUs) > kHandoffStaleAfterUs;
}

GameStreamVideoHandoffDispatch GameStreamVideoHandoffGate::dispatch(GameStreamVideoHandoffFrame frame) {
    const std::int64_t id = nextHandoffId_++;
    inFlight_ = id;
    return {id, std::move(frame)};
}

// inFlight_ stays set: the frame already sent still needs its acknowledgement before another may
// go.
GameStreamVideoHandoffUpdate GameStreamVideoHandoffGate::recover(std::int64_t dropped) {
    queue_.clear();
    lastAccepted_.reset();
    awaitingKeyframe_ = true;
    const bool request = !keyframeRequested_;
    keyframeRequested_ = true;
    return {std::nullopt, request, dropped};
}

GameStreamVideoHandoffUpdate GameStreamVideoHandoffGate::offer(GameStreamVideoHandoffFrame frame) {
    if (frame.isKeyframe) {
        // A key frame makes every older waiting frame worthless.
        const auto dropped = static_cast<std::int64_t>(queue_.size());
        queue_.clear();
        awaitingKeyframe_ = false;
        keyframeRequested_ = false;
        lastAccepted_ = frame.frameIndex;
        if (inFlight_) {
            queue_.push_back(std::move(frame));
            return {std::nullopt, false, dropped};
        }
        return {dispatch(std::move(frame)), false, dropped};
    }
    if (awaitingKeyframe_) return recover(1);
    // Indices wrap at 32 bits: after 4294967295 the expected successor is 0.
    if (!lastAccepted_ || frame.frameIndex != static_cast<std::uint32_t>(*lastAccepted_ + 1U))
        return recover(static_cast<std::int64_t>(queue_.size()) + 1);
    lastAccepted_ = frame.frameIndex;
    if (!inFlight_ && queue_.empty()) return {dispatch(std::move(frame)), false, 0};
    if (queue_.size() < kQueueLimit) {
        queue_.push_back(std::move(frame));
        return {};
    }
    // The 72 queued frames and the new one make 73 drops.
    return recover(static_cast<std::int64_t>(kQueueLimit) + 1);
}

GameStreamVideoHandoffUpdate GameStreamVideoHandoffGate::acknowledge(std::int64_t handoffId, bool accepted) {
    // A late or repeated acknowledgement matches no frame in flight and is ignored.
    if (!inFlight_ || *inFlight_ != handoffId) return {};
    inFlight_.reset();
    if (accepted) {
        if (queue_.empty()) return {};
        auto next = std::move(queue_.front());
        queue_.pop_front();
        return {dispatch(std::move(next)), false, 0};
    }
    std::int64_t dropped = 0;
    // offer empties the queue before storing a key frame, so one can only be at the front: this
    // drops either nothing or everything.
    while (!queue_.empty() && !queue_.front().isKeyframe) {
        queue_.pop_front();
        ++dropped;
    }
    if (!queue_.empty()) {
        auto keyframe = std::move(queue_.front());
        queue_.pop_front();
        return {dispatch(std::move(keyframe)), false, dropped};
    }
    lastAccepted_.reset();
    awaitingKeyframe_ = true;
    const bool request = !keyframeRequested_;
    keyframeRequested_ = true;
    return {std::nullopt, request, dropped};
}

}  // namespace lumaris::app
