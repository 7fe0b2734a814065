#pragma once

#include <cstdint>
#include <optional>

namespace lumaris::app {

// The host's check that a quality request belongs to its current WebRTC session and that the
// encoder's state is known. One per host, on the UI loop.
class WebRtcQualitySessionGate {
public:
    // A peer connection was created for a viewer.
    std::int64_t open();
    // The viewer of `generation` is gone (ignored for any other generation).
    void retire(std::int64_t generation);
    // Applying a quality to the current sender timed out: refuse this generation's requests.
    void poison(std::int64_t generation);
    bool accepts(std::int64_t generation) const;

    std::int64_t generation() const { return generation_; }

private:
    std::int64_t generation_ = 0;
    std::optional<std::int64_t> poisonedGeneration_;
};

}  // namespace lumaris::app
