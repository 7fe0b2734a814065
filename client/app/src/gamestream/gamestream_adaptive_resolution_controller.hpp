#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// Output dimensions that a resolution step asks the host for.
struct GsAdaptiveResolutionDecision {
    int width = 0;
    int height = 0;
    bool downgrade = false;

    bool operator==(const GsAdaptiveResolutionDecision&) const = default;
};

// Decides which output height to ask the host for while a stream with dynamic dimensions runs:
// a step down after three congested observations, a step up after 45 s of clean ones, 8 s apart,
// at most one step pending (forgotten after 5 s). It learns the height in force from the host's
// commits, the decoder's size reports and the user's quality setting. A plain object fed once a
// second by the statistics tick; a disabled one decides nothing and ignores what it is told.
class GameStreamAdaptiveResolutionController {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr int kCongestionCountThreshold = 3;
    static constexpr std::chrono::seconds kCooldown{8};
    static constexpr std::chrono::seconds kCleanPeriod{45};
    static constexpr std::chrono::seconds kPendingTimeout{5};

    // Width and height of the launched stream within 1..65535, the initial height within 1..the
    // session height (the session height when not given).
    static std::expected<GameStreamAdaptiveResolutionController, GameStreamError> create(
        bool enabled, int sessionWidth, int sessionHeight, std::optional<int> initialHeight = std::nullopt);

    std::optional<GsAdaptiveResolutionDecision> observe(bool congested, TimePoint now);
    GsAdaptiveResolutionDecision dimensionsForHeight(int height, bool downgrade) const;
    void commitHeight(int height, TimePoint now);
    void rejectPending(int height, TimePoint now);
    // 0 lifts the user's limit.
    void commitUserCeiling(int height, TimePoint now);

    bool enabled() const { return enabled_; }
    int sessionWidth() const { return sessionWidth_; }
    int sessionHeight() const { return sessionHeight_; }
    int ceiling() const { return ceiling_; }
    int currentHeight() const { return currentHeight_; }
    std::optional<int> pendingHeight() const { return pendingHeight_; }
    // The ceiling and the standard heights below it, within the session height, descending.
    std::vector<int> levels() const;

private:
    GameStreamAdaptiveResolutionController(bool enabled, int sessionWidth, int sessionHeight, int initialHeight);

    bool cooledDown(TimePoint now) const;
    GsAdaptiveResolutionDecision beginStep(int height, bool downgrade, TimePoint now);
    int clampHeight(int height) const;

    bool enabled_;
    int sessionWidth_;
    int sessionHeight_;
    int ceiling_;
    int currentHeight_;
    std::optional<int> pendingHeight_;
    std::optional<TimePoint> pendingSince_;
    std::optional<TimePoint> lastChange_;
    std::optional<TimePoint> cleanSince_;
    int congestedCount_ = 0;
};

}  // namespace lumaris::app
