/*
 * Follows each frame from submission to settlement and turns what is left over, together with
 * control-channel activity, into one action per poll. A settled frame leaves the pending set and
 * becomes a key-frame wait, a settlement without output, or a decoded frame that clears older
 * entries. After poll asks for a key frame, the owner must report its dispatch and then its
 * acknowledgment or failure, because the countdown to fallback hangs on these. All times passed in
 * must come from the same stopwatch.
 */
#include "connection/gamestream_video_liveness_tracker.hpp"

#include <algorithm>

namespace lumaris::app {
namespace {

// a is at or before b in 32-bit serial order, so a wrapped index still counts as later.
bool frameAtOrBefore(std::uint32_t a, std::uint32_t b) {
    // Unsigned subtraction wraps: from 0xFFFFFFFF to 1 the distance is 2, so the first is earlier;
    // the other way round it is 0xFFFFFFFE, over half the range, so it is not.
    return std::uint32_t(b - a) < 0x8000'0000u;
}

template <typename Container>
void eraseFramesAtOrBefore(Container& frames, std::uint32_t frameIndex) {
    // Scans every entry, because the containers sort by plain number and a range erase would go
    // wrong where the index wraps. Map entries are compared by key, set entries directly.
    std::erase_if(frames, [frameIndex](const auto& entry) {
        if constexpr (requires { entry.first; }) {
            return frameAtOrBefore(entry.first, frameIndex);
        } else {
            return frameAtOrBefore(entry, frameIndex);
        }
    });
}

}  // namespace

std::expected<GameStreamVideoLivenessTracker, QString> GameStreamVideoLivenessTracker::create(bool submissionTelemetry,
                                                                                              Duration fallbackAfter) {
    // poll waits fallbackAfter minus this delay after an answered request, so the difference must
    // be above zero; by default it is 3000 ms.
    if (fallbackAfter <= kRequestIdrAfter) {
        return std::unexpected(QStringLiteral(
            "liveness durations must be positive, maxNoOutputSettlements must be non-negative, and fallbackAfter must "
            "be greater than requestIdrAfter"));
    }
    return GameStreamVideoLivenessTracker(submissionTelemetry, fallbackAfter);
}

void GameStreamVideoLivenessTracker::takeRecoveryAsAnswered(Duration at, bool keyframe) {
    // While an acknowledgment is awaited, a delta frame proves nothing about the request, but a
    // key frame answers it. Otherwise the fallback countdown starts here, with a dispatch time
    // filled in so that poll does not keep waiting for one.
    if (awaitingIdrAck_ && !keyframe) return;
    if (!idrDispatchedAt_) idrDispatchedAt_ = at;
    recoveryAckAt_ = at;
    awaitingIdrAck_ = false;
}

void GameStreamVideoLivenessTracker::recordSubmissionStarted(std::uint32_t frameIndex, Duration at, bool keyframe) {
    // Without settlements a started submission would never leave the pending set.
    if (!submissionTelemetry_) return;
    if (awaitingKeyframe_ || recoveryNeedsKeyframe_) {
        awaitingKeyframe_ = false;
        recoveryNeedsKeyframe_ = false;
        recovering_ = true;
        takeRecoveryAsAnswered(at, keyframe);
    }
    // New work ends the idle state but arms it, so that if this frame also settles without output
    // the tracker can go back to idle.
    if (noOutputIdle_) {
        noOutputIdle_ = false;
        noOutputIdleArmed_ = true;
        takeRecoveryAsAnswered(at, keyframe);
    }
    pendingSubmissions_[frameIndex] = at;
    if (keyframe) keyframeSubmissions_.insert(frameIndex);
}

std::expected<void, QString> GameStreamVideoLivenessTracker::recordSubmissionSettled(
    std::uint32_t frameIndex, Duration at, bool producedOutput, std::int64_t nativeOutstandingUnits,
    bool requiresKeyframe) {
    if (nativeOutstandingUnits < 0)
        return std::unexpected(QStringLiteral("nativeOutstandingUnits must be non-negative"));
    if (!submissionTelemetry_) return {};
    if (nativeOutstandingUnits == 0) {
        outstandingUnits_ = 0;
        outstandingSince_.reset();
    } else {
        // A falling count is progress and restarts the clock: 3 to 2 restarts it, while 2 to 4
        // keeps the older start, so a growing backlog still ages.
        if (outstandingUnits_ == 0 || nativeOutstandingUnits < outstandingUnits_) outstandingSince_ = at;
        outstandingUnits_ = nativeOutstandingUnits;
        if (!outstandingSince_) outstandingSince_ = at;
    }
    const auto pending = pendingSubmissions_.find(frameIndex);
    // An unknown or already settled frame still updates the outstanding count above, but is not
    // classified again.
    if (pending == pendingSubmissions_.end()) return {};
    const Duration startedAt = pending->second;
    pendingSubmissions_.erase(pending);
    if (requiresKeyframe) {
        noOutputIdleArmed_ = false;
        if (recovering_) recoveryNeedsKeyframe_ = true;
        // Keeps the submission time, so the stall delay includes the time spent in the decoder; a
        // settlement without output is timed from when it settled.
        keyframeWaits_[frameIndex] = startedAt;
    } else if (producedOutput) {
        recordDecodedFrame(at, frameIndex);
    } else {
        noOutputSettlements_[frameIndex] = at;
        // Idle returns only when nothing else is in flight or waiting and the frames without
        // output are still within the limit.
        if (noOutputIdleArmed_ && pendingSubmissions_.empty() && keyframeWaits_.empty() && outstandingUnits_ == 0 &&
            noOutputSettlements_.size() <= kMaxNoOutputSettlements) {
            noOutputIdle_ = true;
            noOutputIdleArmed_ = false;
        }
    }
    return {};
}

void GameStreamVideoLivenessTracker::recordDecodedFrame(Duration at, std::optional<std::uint32_t> frameIndex,
                                                        bool nativeProgressWithoutTelemetry) {
    lastDecodedAt_ = at;
    if (frameIndex) {
        // Only a decoded key frame ends key-frame waits; a delta frame does not. This test must
        // come before keyframeSubmissions_ is pruned below, which removes this very index.
        if (keyframeSubmissions_.contains(*frameIndex)) eraseFramesAtOrBefore(keyframeWaits_, *frameIndex);
        eraseFramesAtOrBefore(noOutputSettlements_, *frameIndex);
        eraseFramesAtOrBefore(keyframeSubmissions_, *frameIndex);
    }
    // Without a settlement to report the new count, one decoded picture is taken as one unit
    // finished.
    if (nativeProgressWithoutTelemetry && outstandingUnits_ > 0) --outstandingUnits_;
    outstandingSince_ = outstandingUnits_ > 0 ? std::optional(at) : std::nullopt;
    staticFrameHeld_ = false;
    noOutputIdleArmed_ = false;
    resetRecoveryIfResolved(at);
}

void GameStreamVideoLivenessTracker::recordRecoveryIdrDispatched(Duration at) {
    if (!recovering_) return;
    idrDispatchedAt_ = at;
    // Clears any earlier answer, so the countdown can't run from a previous request.
    recoveryAckAt_.reset();
    awaitingIdrAck_ = true;
    idrDeliveryFailed_ = false;
}

void GameStreamVideoLivenessTracker::recordRecoveryIdrDeliveryFailed() {
    if (!recovering_) return;
    awaitingIdrAck_ = false;
    // The next poll in this recovery falls back at once, ahead of its other checks.
    idrDeliveryFailed_ = true;
}

void GameStreamVideoLivenessTracker::recordRecoveryIdrAcknowledgment(Duration at, bool acknowledged) {
    if (!recovering_ || !awaitingIdrAck_) return;
    awaitingIdrAck_ = false;
    if (acknowledged) {
        // An acknowledgment also proves that the control channel works, so it counts as activity
        // there.
        lastControlAt_ = at;
        recoveryAckAt_ = at;
        idrDeliveryFailed_ = false;
    } else {
        recoveryAckAt_ = idrDispatchedAt_.value_or(at);
        idrDeliveryFailed_ = true;
    }
}

// The reset allows a later fallback again. Recovering with no dispatch time then makes poll wait
// instead of asking for a key frame, unless it first judges the picture to be still.
void GameStreamVideoLivenessTracker::deferFallback() {
    resetRecovery();
    recovering_ = true;
}

// Leaves the frame records and staticFrameHeld_ alone: they describe the picture, not the
// recovery.
void GameStreamVideoLivenessTracker::resetRecovery() {
    recovering_ = false;
    awaitingIdrAck_ = false;
    idrDeliveryFailed_ = false;
    fallbackEmitted_ = false;
    noOutputIdle_ = false;
    recoveryNeedsKeyframe_ = false;
    awaitingKeyframe_ = false;
    noOutputIdleArmed_ = false;
    idrDispatchedAt_.reset();
    recoveryAckAt_.reset();
}

void GameStreamVideoLivenessTracker::resetRecoveryIfResolved(Duration at) {
    // One decoded frame is not enough: recovery goes on while any submission, wait or outstanding
    // unit remains.
    if (pendingSubmissions_.empty() && keyframeWaits_.empty() && noOutputSettlements_.empty() &&
        outstandingUnits_ <= 0 && !stallConfirmedAt(at)) {
        resetRecovery();
    }
}

bool GameStreamVideoLivenessTracker::stallConfirmedAt(Duration at) const {
    // A submission started at 1000 ms and still pending is overdue from 3000 ms. Settlements
    // without output count by number here, the ninth confirming a stall; poll judges their age.
    const auto overdue = [at](const auto& entry) { return at - entry.second >= kRequestIdrAfter; };
    return std::ranges::any_of(pendingSubmissions_, overdue) || std::ranges::any_of(keyframeWaits_, overdue) ||
           (outstandingUnits_ > 0 && outstandingSince_ && at - *outstandingSince_ >= kRequestIdrAfter) ||
           noOutputSettlements_.size() > kMaxNoOutputSettlements;
}

bool GameStreamVideoLivenessTracker::pictureStoppedAt(Duration at, Duration quiet) const {
    // Before any control activity is recorded, silence decides alone, counted from the stopwatch's
    // zero until a first picture.
    return silenceAt(at) >= quiet && (!lastControlAt_ || at - *lastControlAt_ >= quiet);
}

bool GameStreamVideoLivenessTracker::controlHealthyAt(Duration at) const {
    return lastControlAt_ && *lastControlAt_ <= at && at - *lastControlAt_ <= kControlWindow;
}

GameStreamVideoLivenessAction GameStreamVideoLivenessTracker::fallBackOnce() {
    if (fallbackEmitted_) return GameStreamVideoLivenessAction::none;
    fallbackEmitted_ = true;
    return GameStreamVideoLivenessAction::fallback;
}

// The order of the checks matters: a failed request comes first, then the harmless explanations
// for silence, then a new request, and last the countdown to fallback.
GameStreamVideoLivenessAction GameStreamVideoLivenessTracker::poll(Duration at) {
    using Action = GameStreamVideoLivenessAction;
    const Duration silence = silenceAt(at);
    const bool healthy = controlHealthyAt(at);
    const bool stall = stallConfirmedAt(at);
    const bool aged = std::ranges::any_of(noOutputSettlements_,
                                          [&](const auto& entry) { return at - entry.second >= fallbackAfter_; });

    if (recovering_ && idrDeliveryFailed_) return fallBackOnce();
    if (noOutputIdle_ && healthy && !stall) return Action::none;
    if (awaitingKeyframe_ && recovering_ && healthy) return Action::none;
    // Silence on a live control channel with no sign of a stuck decoder means a still screen. The
    // hold is reported once and not again until a frame is decoded.
    if (silence >= kRequestIdrAfter && healthy && !recoveryNeedsKeyframe_ && !stall && !aged) {
        resetRecovery();
        if (staticFrameHeld_) return Action::none;
        staticFrameHeld_ = true;
        return Action::holdStaticFrame;
    }
    const bool needs = recoveryNeedsKeyframe_ || stall || aged || silence >= kRequestIdrAfter;
    // Setting recovering_ stops later polls from asking again within the same recovery, and the
    // old request's times are cleared so they can't shorten the new countdown.
    if (needs && !recovering_) {
        recovering_ = true;
        idrDispatchedAt_.reset();
        recoveryAckAt_.reset();
        awaitingIdrAck_ = false;
        idrDeliveryFailed_ = false;
        fallbackEmitted_ = false;
        noOutputIdle_ = aged && !stall && healthy;
        awaitingKeyframe_ = recoveryNeedsKeyframe_ && healthy;
        recoveryNeedsKeyframe_ = false;
        return Action::requestIdr;
    }
    if (needs && idrDeliveryFailed_) return fallBackOnce();
    // The countdown does not run until the request is dispatched and answered.
    if (recovering_ && (!idrDispatchedAt_ || awaitingIdrAck_)) return Action::none;
    // With the defaults, a frame submitted at 1000 ms that never settles brings a request at 3000;
    // acknowledged at 3200, it leads to fallback at 6200 if it is still stuck.
    if (needs && recoveryAckAt_ && at - *recoveryAckAt_ >= fallbackAfter_ - kRequestIdrAfter) return fallBackOnce();
    return Action::none;
}

}  // namespace lumaris::app
