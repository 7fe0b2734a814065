/*
 * Numbers connections and the requests within them, so that an operation counts as current only
 * while both of its numbers still match.
 */
#include "core/webrtc_quality_commit_gate.hpp"

namespace lumaris::app {

std::int64_t WebRtcQualityCommitGate::open() {
    sequence_ = 0;
    baselineClaimed_ = false;
    return ++generation_;
}

void WebRtcQualityCommitGate::invalidate() {
    ++generation_;
    sequence_ = 0;
    // Marked as used, so that even a request begun under the raised generation cannot claim the
    // fall-back.
    baselineClaimed_ = true;
}

std::optional<WebRtcQualityOperation> WebRtcQualityCommitGate::begin(std::int64_t generation) {
    if (generation <= 0 || generation != generation_) return std::nullopt;
    return WebRtcQualityOperation{.generation = generation, .sequence = ++sequence_};
}

bool WebRtcQualityCommitGate::claimBaselineRecovery(const WebRtcQualityOperation& operation) {
    if (operation.generation != generation_ || operation.sequence != sequence_ || baselineClaimed_) return false;
    baselineClaimed_ = true;
    return true;
}

}  // namespace lumaris::app
