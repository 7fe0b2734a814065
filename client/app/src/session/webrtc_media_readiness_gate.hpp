#pragma once

#include <cstdint>
#include <optional>

namespace lumaris::app {

// Decides when a WebRTC session counts as connected: the transport is up and decoded video has
// progressed, claimed once per lifecycle generation. Every operation for another generation than
// the one watched does nothing (or answers false). One per viewer session, on the UI loop.
class WebRtcMediaReadinessGate {
public:
    void begin(std::int64_t generation);
    void invalidate();

    // Whether a frame was already seen.
    bool markTransportConnected(std::int64_t generation);
    void markTransportDisconnected(std::int64_t generation);
    // True when the decoded count moved on from the last one seen while the transport is up.
    // Counts that fall (a new track) become the new baselines without counting as progress.
    bool observeFrameCounters(std::int64_t generation, std::int64_t decoded, std::int64_t received);
    // A decoded picture reached the remote track: true when the transport is up as well.
    bool observeDecodedFrame(std::int64_t generation);
    // True exactly once per generation, when the transport is up and a frame was seen.
    bool claimReady(std::int64_t generation);

    bool watches(std::int64_t generation) const { return generation_ == generation; }
    bool transportConnected() const { return transportConnected_; }
    bool frameSeen() const { return frameSeen_; }

private:
    std::optional<std::int64_t> generation_;
    bool transportConnected_ = false;
    bool frameSeen_ = false;
    bool readyClaimed_ = false;
    std::optional<std::int64_t> decodedBaseline_;
    std::optional<std::int64_t> receivedBaseline_;
};

}  // namespace lumaris::app
