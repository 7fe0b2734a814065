#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// One bitrate step awaiting the host's answer.
struct GsAdaptiveBitrateDecision {
    int fromKbps = 0;
    int toKbps = 0;
    bool downgrade = false;
    // A raise that crosses the guard below the last rate that failed.
    bool probe = false;

    bool operator==(const GsAdaptiveBitrateDecision&) const = default;
};

// The session's bitrate loop: a multiplicative derate (×0.7, not below 5000 kbps, 3 s after the
// last decision) on congestion, an additive raise (+1000 kbps after 12 s clean, 60 s when it
// crosses 85 % of the lowest rate that failed) only where the host commits rates, and a latch
// that keeps derating after lost reliable control messages. One decision at a time; the current
// rate moves only with what the host applied. A plain object; the statistics tick feeds it.
class GameStreamAdaptiveBitrateController {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr int kFloorKbps = 5000;
    static constexpr std::chrono::seconds kDecisionSpacing{3};
    static constexpr std::chrono::seconds kRaiseWait{12};
    static constexpr std::chrono::seconds kProbeWait{60};
    static constexpr int kRaiseStepKbps = 1000;

    // Forgets everything learnt; negative rates are an argument error and change nothing.
    std::expected<void, GameStreamError> reset(int currentKbps, int targetKbps);
    std::optional<GsAdaptiveBitrateDecision> observe(bool hostAuthoritative, bool hadFrames, bool congested,
                                                     TimePoint now);
    // True when the decision in flight was applied as asked.
    bool complete(const GsAdaptiveBitrateDecision& decision, bool acknowledged, TimePoint now, int committedKbps);
    void reportReliableControlFailure();
    void reportReliableControlSuccess();
    // The rate the host committed on its own account.
    void reconcileAuthoritativeHostRate(int kbps);

    int targetKbps() const { return target_; }
    int currentKbps() const { return current_; }
    const std::optional<GsAdaptiveBitrateDecision>& decisionInFlight() const { return inFlight_; }
    std::optional<int> failureCeilingKbps() const { return failureCeiling_; }
    bool latched() const { return latched_; }

private:
    GsAdaptiveBitrateDecision installDecision(GsAdaptiveBitrateDecision decision);
    void rememberFailureAt(int kbps);
    void latchReliableControlCongestion();
    void releaseLatch();

    int target_ = 0;
    int current_ = 0;
    std::optional<int> failureCeiling_;
    bool latched_ = false;
    int successCount_ = 0;
    std::optional<TimePoint> lastDecision_;
    std::optional<TimePoint> cleanSince_;
    std::optional<GsAdaptiveBitrateDecision> inFlight_;
};

}  // namespace lumaris::app
