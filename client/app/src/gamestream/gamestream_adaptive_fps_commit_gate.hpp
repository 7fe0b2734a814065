#pragma once

#include <optional>

namespace lumaris::app {

// One frame-rate step of the adaptive loop awaiting the host's answer.
struct GsAdaptiveFpsRequest {
    int token = 0;
    int fromFps = 0;
    int toFps = 0;
    bool decrease = false;
    bool pastCeiling = false;

    bool operator==(const GsAdaptiveFpsRequest&) const = default;
};

// Keeps one frame-rate step pending; a step's answer counts only while that step is pending.
class GameStreamAdaptiveFpsCommitGate {
public:
    // Nothing while a step is pending or when the rate would not change.
    std::optional<GsAdaptiveFpsRequest> begin(int fromFps, int toFps, bool decrease, bool pastCeiling) {
        if (pending_ || toFps == fromFps) return std::nullopt;
        pending_ = GsAdaptiveFpsRequest{++counter_, fromFps, toFps, decrease, pastCeiling};
        return pending_;
    }
    bool retireIfCurrent(const GsAdaptiveFpsRequest& request) {
        if (pending_ != request) return false;
        pending_.reset();
        return true;
    }
    // An answer that arrives later finds nothing to retire.
    void clear() {
        ++counter_;
        pending_.reset();
    }
    const std::optional<GsAdaptiveFpsRequest>& pending() const { return pending_; }

private:
    int counter_ = 0;
    std::optional<GsAdaptiveFpsRequest> pending_;
};

}  // namespace lumaris::app
