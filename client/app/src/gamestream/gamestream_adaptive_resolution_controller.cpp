/*
 * Chooses the next output height from a list of levels and tracks whether the host has taken it
 * up. observe() weighs congested ticks and clean time and may open one step; commitHeight(),
 * rejectPending(), commitUserCeiling() or the timeout closes it and starts the cooldown. The
 * height in force moves only in commitHeight(), so an unanswered step leaves it unchanged. The
 * state is held in plain members without a lock.
 */
#include "gamestream/gamestream_adaptive_resolution_controller.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ranges>

namespace lumaris::app {
namespace {

constexpr int kMaxDimension = 65535;
// Must stay in descending order: observe() takes the first match as the nearest step down, and the
// first in reverse as the nearest step up.
constexpr std::array kStandardHeights{2160, 1440, 1080, 900, 720, 540};

}  // namespace

// Refuses bad sizes before an object exists, so the division by sessionHeight_ in
// dimensionsForHeight() can't meet zero.
std::expected<GameStreamAdaptiveResolutionController, GameStreamError> GameStreamAdaptiveResolutionController::create(
    bool enabled, int sessionWidth, int sessionHeight, std::optional<int> initialHeight) {
    const auto within = QStringLiteral("must be between 1 and 65535");
    if (sessionWidth < 1 || sessionWidth > kMaxDimension) {
        return std::unexpected(
            GameStreamError::argument(QStringLiteral("sessionWidth"), within, QString::number(sessionWidth)));
    }
    if (sessionHeight < 1 || sessionHeight > kMaxDimension) {
        return std::unexpected(
            GameStreamError::argument(QStringLiteral("sessionHeight"), within, QString::number(sessionHeight)));
    }
    const int initial = initialHeight.value_or(sessionHeight);
    if (initial < 1 || initial > sessionHeight) {
        return std::unexpected(GameStreamError::argument(QStringLiteral("initialHeight"),
                                                         QStringLiteral("must be within the launched stream"),
                                                         QString::number(initial)));
    }
    return GameStreamAdaptiveResolutionController(enabled, sessionWidth, sessionHeight, initial);
}

GameStreamAdaptiveResolutionController::GameStreamAdaptiveResolutionController(bool enabled, int sessionWidth,
                                                                               int sessionHeight, int initialHeight)
    : enabled_(enabled),
      sessionWidth_(sessionWidth),
      sessionHeight_(sessionHeight),
      ceiling_(initialHeight),
      currentHeight_(initialHeight) {}

// A ceiling of 1080 gives 1080, 900, 720, 540; one of 800 gives 800, 720, 540; at 540 or below the
// ceiling stands alone.
std::vector<int> GameStreamAdaptiveResolutionController::levels() const {
    std::vector<int> levels{ceiling_};
    for (const int height : kStandardHeights) {
        if (height < ceiling_ && height <= sessionHeight_) levels.push_back(height);
    }
    return levels;
}

int GameStreamAdaptiveResolutionController::clampHeight(int height) const {
    return std::clamp(height, 1, sessionHeight_);
}

// Keeps the session's aspect ratio and rounds an odd width up: 1366x768 at height 720 gives
// 1280.6, then 1281, then 1282. The inner max keeps the clamp's bounds in order for a session 1
// pixel wide.
GsAdaptiveResolutionDecision GameStreamAdaptiveResolutionController::dimensionsForHeight(int height,
                                                                                         bool downgrade) const {
    const int h = clampHeight(height);
    int width = static_cast<int>(std::lround(double(sessionWidth_) * h / sessionHeight_));
    if (width % 2 != 0) ++width;
    width = std::clamp(width, 2, std::max(2, sessionWidth_));
    return {width, h, downgrade};
}

bool GameStreamAdaptiveResolutionController::cooledDown(TimePoint now) const {
    return !lastChange_ || now - *lastChange_ >= kCooldown;
}

GsAdaptiveResolutionDecision GameStreamAdaptiveResolutionController::beginStep(int height, bool downgrade,
                                                                               TimePoint now) {
    pendingHeight_ = height;
    pendingSince_ = now;
    return dimensionsForHeight(height, downgrade);
}

std::optional<GsAdaptiveResolutionDecision> GameStreamAdaptiveResolutionController::observe(bool congested,
                                                                                            TimePoint now) {
    if (!enabled_) return std::nullopt;
    // A forgotten step counts as a change: opened at 0 s and dropped at 5 s, it blocks the next
    // one until 13 s.
    if (pendingSince_ && now - *pendingSince_ >= kPendingTimeout) {
        pendingHeight_.reset();
        pendingSince_.reset();
        lastChange_ = now;
    }
    const auto heights = levels();
    if (congested) {
        cleanSince_.reset();
        // Counting goes on while a step is pending or cooling down, so under lasting congestion
        // the next step can follow as soon as the cooldown ends.
        ++congestedCount_;
        if (pendingHeight_ || congestedCount_ < kCongestionCountThreshold || !cooledDown(now)) return std::nullopt;
        const auto lower = std::ranges::find_if(heights, [this](int h) { return h < currentHeight_; });
        if (lower == heights.end()) return std::nullopt;
        congestedCount_ = 0;
        return beginStep(*lower, true, now);
    }
    congestedCount_ = 0;
    if (!cleanSince_) cleanSince_ = now;
    if (pendingHeight_ || currentHeight_ >= ceiling_ || now - *cleanSince_ < kCleanPeriod || !cooledDown(now)) {
        return std::nullopt;
    }
    const auto higher =
        std::ranges::find_if(heights | std::views::reverse, [this](int h) { return h > currentHeight_; });
    if (higher == (heights | std::views::reverse).end()) return std::nullopt;
    // The next step up needs its own 45 s, so going from 540 to 1080 by way of 720 and 900 takes
    // at least 135 s.
    cleanSince_ = now;
    return beginStep(*higher, false, now);
}

// Takes over the reported height, whatever was asked, and closes a pending step. Reports that
// repeat the known height with no step pending leave the clocks alone; otherwise they would keep
// restarting the cooldown and the clean time.
void GameStreamAdaptiveResolutionController::commitHeight(int height, TimePoint now) {
    if (!enabled_ || height <= 0) return;
    const int h = clampHeight(height);
    const bool changed = h != currentHeight_ || pendingHeight_.has_value();
    currentHeight_ = h;
    pendingHeight_.reset();
    pendingSince_.reset();
    if (!changed) return;
    lastChange_ = now;
    cleanSince_.reset();
    congestedCount_ = 0;
}

void GameStreamAdaptiveResolutionController::rejectPending(int height, TimePoint now) {
    // A late refusal of an earlier, different height must not close the step now pending.
    if (pendingHeight_ != height) return;
    pendingHeight_.reset();
    pendingSince_.reset();
    lastChange_ = now;
    cleanSince_.reset();
    congestedCount_ = 0;
}

// currentHeight_ stays as it is until commitHeight() reports a new one, even when it lies above
// the new ceiling.
void GameStreamAdaptiveResolutionController::commitUserCeiling(int height, TimePoint now) {
    if (!enabled_) return;
    ceiling_ = height == 0 ? sessionHeight_ : clampHeight(height);
    pendingHeight_.reset();
    pendingSince_.reset();
    cleanSince_.reset();
    congestedCount_ = 0;
    lastChange_ = now;
}

}  // namespace lumaris::app
