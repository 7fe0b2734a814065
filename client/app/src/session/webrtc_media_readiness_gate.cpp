/*
 * Tracks whether the transport is up and whether video has been decoded, for one generation at a
 * time. The two events may come in either order: each mark answers whether the other condition
 * already holds, and claimReady then lets one caller through. begin() must come first, as without
 * a generation the marks and observations change nothing.
 */
#include "session/webrtc_media_readiness_gate.hpp"

namespace lumaris::app {

void WebRtcMediaReadinessGate::begin(std::int64_t generation) {
    generation_ = generation;
    transportConnected_ = frameSeen_ = readyClaimed_ = false;
    // From zero, the first decoded frame already counts as progress.
    decodedBaseline_ = 0;
    receivedBaseline_ = 0;
}

void WebRtcMediaReadinessGate::invalidate() {
    generation_.reset();
    transportConnected_ = frameSeen_ = readyClaimed_ = false;
    decodedBaseline_.reset();
    receivedBaseline_.reset();
}

bool WebRtcMediaReadinessGate::markTransportConnected(std::int64_t generation) {
    if (!watches(generation)) return false;
    transportConnected_ = true;
    return frameSeen_;
}

void WebRtcMediaReadinessGate::markTransportDisconnected(std::int64_t generation) {
    if (!watches(generation)) return;
    // After a reconnect a new frame must be seen, and readiness can be claimed again. The
    // baselines stay, so frames counted before the drop are not taken for new ones.
    transportConnected_ = frameSeen_ = readyClaimed_ = false;
}

bool WebRtcMediaReadinessGate::observeFrameCounters(std::int64_t generation, std::int64_t decoded,
                                                    std::int64_t received) {
    if (!watches(generation) || !transportConnected_ || !decodedBaseline_ || !receivedBaseline_) return false;
    // With a decoded baseline of 500, a count of 3 only moves the baseline to 3; a following 4 is
    // progress.
    if (decoded < *decodedBaseline_ || received < *receivedBaseline_) {
        decodedBaseline_ = decoded;
        receivedBaseline_ = received;
        return false;
    }
    // Frames that arrive but never decode (a decoder that fails) are not media.
    const bool decodedProgress = decoded > *decodedBaseline_;
    decodedBaseline_ = decoded;
    receivedBaseline_ = received;
    if (!decodedProgress) return false;
    frameSeen_ = true;
    return true;
}

bool WebRtcMediaReadinessGate::observeDecodedFrame(std::int64_t generation) {
    if (!watches(generation)) return false;
    frameSeen_ = true;
    return transportConnected_;
}

bool WebRtcMediaReadinessGate::claimReady(std::int64_t generation) {
    if (!watches(generation) || !transportConnected_ || !frameSeen_ || readyClaimed_) return false;
    readyClaimed_ = true;
    return true;
}

}  // namespace lumaris::app
