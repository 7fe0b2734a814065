#pragma once

#include <cstdint>
#include <optional>

namespace lumaris::app {

// One quality request of the viewer: the connection generation it belongs to and its number.
struct WebRtcQualityOperation {
    std::int64_t generation = 0;
    std::int64_t sequence = 0;

    bool operator==(const WebRtcQualityOperation&) const = default;
};

// Lets only the latest quality request of the current connection take effect, and allows one
// fall-back to the compatible baseline per connection. One per viewer session, on the UI loop.
class WebRtcQualityCommitGate {
public:
    // A connection's quality channel opened: a new generation with a fresh baseline allowance.
    std::int64_t open();
    // The transport was cleaned up, or a delivery's outcome is unknown: nothing of the current
    // generation commits, and no baseline fall-back until the next `open`.
    void invalidate();
    // A new request of `generation`; none when it is not the current, positive generation.
    std::optional<WebRtcQualityOperation> begin(std::int64_t generation);
    // True once per generation, for the latest request only.
    bool claimBaselineRecovery(const WebRtcQualityOperation& operation);

    std::int64_t generation() const { return generation_; }
    std::int64_t sequence() const { return sequence_; }

private:
    std::int64_t generation_ = 0;
    std::int64_t sequence_ = 0;
    bool baselineClaimed_ = false;
};

}  // namespace lumaris::app
