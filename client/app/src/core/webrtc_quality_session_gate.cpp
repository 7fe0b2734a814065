/*
 * Numbers the host's sessions and accepts requests for the current one until it is retired or
 * poisoned.
 */
#include "core/webrtc_quality_session_gate.hpp"

namespace lumaris::app {

std::int64_t WebRtcQualitySessionGate::open() {
    poisonedGeneration_.reset();
    return ++generation_;
}

void WebRtcQualitySessionGate::retire(std::int64_t generation) {
    if (generation != generation_) return;
    // Moving past the retired number refuses its late requests at once, without waiting for the
    // next open.
    ++generation_;
    poisonedGeneration_.reset();
}

void WebRtcQualitySessionGate::poison(std::int64_t generation) {
    if (generation == generation_) poisonedGeneration_ = generation;
}

bool WebRtcQualitySessionGate::accepts(std::int64_t generation) const {
    return generation > 0 && generation == generation_ && poisonedGeneration_ != generation;
}

}  // namespace lumaris::app
