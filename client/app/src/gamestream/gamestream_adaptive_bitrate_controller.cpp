/*
 * Adapts the stream's bitrate with one pending decision at a time. observe() proposes a cut on
 * congestion or a raise after a clean period, and the caller must pass the outcome to complete()
 * before another decision can follow. A failed control exchange latches congestion, which keeps
 * cuts coming even when the link looks clear. The lowest rate that failed is remembered and delays
 * the raise that would approach it.
 */
#include "gamestream/gamestream_adaptive_bitrate_controller.hpp"

#include <algorithm>
#include <cmath>

#include "gamestream/gamestream_connect_request.hpp"

namespace lumaris::app {
namespace {

constexpr double kDerateFactor = 0.7;
constexpr double kGuardFactor = 0.85;

}  // namespace

std::expected<void, GameStreamError> GameStreamAdaptiveBitrateController::reset(int currentKbps, int targetKbps) {
    if (currentKbps < 0 || targetKbps < 0) {
        return std::unexpected(GameStreamError{GameStreamErrorKind::Argument,
                                               QStringLiteral("Adaptive bitrate values cannot be negative")});
    }
    // The target never starts below the current rate.
    target_ = std::max(targetKbps, currentKbps);
    current_ = currentKbps;
    failureCeiling_.reset();
    lastDecision_.reset();
    cleanSince_.reset();
    inFlight_.reset();
    latched_ = false;
    successCount_ = 0;
    return {};
}

std::optional<GsAdaptiveBitrateDecision> GameStreamAdaptiveBitrateController::observe(bool hostAuthoritative,
                                                                                      bool hadFrames, bool congested,
                                                                                      TimePoint now) {
    if (target_ <= 0 || current_ <= 0 || inFlight_) return std::nullopt;
    bool effectiveCongestion = congested || latched_;
    // At the floor no further cut can be acknowledged to release the latch, so two control
    // successes and a frame-carrying, uncongested observation release it instead.
    if (latched_ && current_ <= kFloorKbps) {
        if (congested) {
            successCount_ = 0;
        } else if (hadFrames && successCount_ >= 2) {
            releaseLatch();
            cleanSince_ = now;
            effectiveCongestion = false;
        }
    }
    // Without frames nothing is known about the link, so the clean period starts over.
    if (!hadFrames && !effectiveCongestion) {
        cleanSince_.reset();
        return std::nullopt;
    }
    if (effectiveCongestion) {
        cleanSince_.reset();
        // Noted before the spacing check, so congestion lowers the ceiling even when no decision
        // follows.
        rememberFailureAt(current_);
        if (lastDecision_ && now - *lastDecision_ < kDecisionSpacing) return std::nullopt;
        if (current_ <= kFloorKbps) return std::nullopt;
        // 20000 becomes 14000, unless the floor is higher.
        const int lowered = std::max(kFloorKbps, static_cast<int>(std::lround(current_ * kDerateFactor)));
        if (lowered >= current_) return std::nullopt;
        return installDecision({current_, lowered, true, false});
    }
    if (!hostAuthoritative) return std::nullopt;
    if (!cleanSince_) cleanSince_ = now;
    if (current_ >= target_) return std::nullopt;
    const int next = std::min(target_, current_ + kRaiseStepKbps);
    bool crossing = false;
    if (failureCeiling_) {
        const int guard = std::max(kFloorKbps, static_cast<int>(std::floor(*failureCeiling_ * kGuardFactor)));
        // A ceiling of 20000 puts the guard at 17000. Only the step that reaches it from below
        // takes kProbeWait; steps starting at or above it use kRaiseWait again.
        crossing = next >= guard && current_ < guard;
    }
    if (now - *cleanSince_ < (crossing ? kProbeWait : kRaiseWait)) return std::nullopt;
    return installDecision({current_, next, false, crossing});
}

bool GameStreamAdaptiveBitrateController::complete(const GsAdaptiveBitrateDecision& decision, bool acknowledged,
                                                   TimePoint now, int committedKbps) {
    // Drops an answer to a decision that is no longer pending, for example after a reset.
    if (inFlight_ != decision) return false;
    inFlight_.reset();
    if (!acknowledged) {
        lastDecision_ = now;
        // A failed cut blames the rate still in use, a failed raise the rate that was tried.
        rememberFailureAt(decision.downgrade ? current_ : decision.toKbps);
        latchReliableControlCongestion();
        return false;
    }
    if (committedKbps < 1 || committedKbps > kMaxGameStreamBitrateKbps) return false;
    if (!decision.downgrade) {
        // The committed rate counts, not the requested one.
        current_ = committedKbps;
        lastDecision_ = now;
        cleanSince_ = now;
        return true;
    }
    // A cut must end at or below the requested rate: for 20000 to 14000, a commit of 16000 is
    // treated as a failure and latches congestion.
    if (committedKbps >= decision.fromKbps || committedKbps > decision.toKbps) {
        rememberFailureAt(current_);
        lastDecision_ = now;
        latchReliableControlCongestion();
        return false;
    }
    releaseLatch();
    current_ = committedKbps;
    lastDecision_ = now;
    cleanSince_ = now;
    return true;
}

void GameStreamAdaptiveBitrateController::reportReliableControlFailure() {
    rememberFailureAt(current_);
    latchReliableControlCongestion();
}

void GameStreamAdaptiveBitrateController::reportReliableControlSuccess() {
    // Successes count only in the state where observe() uses them to release the latch.
    if (latched_ && current_ <= kFloorKbps && !inFlight_) ++successCount_;
}

void GameStreamAdaptiveBitrateController::reconcileAuthoritativeHostRate(int kbps) {
    // Ignored while a decision is pending, so that the rate it started from stays in place until
    // complete().
    if (kbps < 1 || kbps > kMaxGameStreamBitrateKbps || inFlight_) return;
    current_ = kbps;
    target_ = std::max(target_, kbps);
}

GsAdaptiveBitrateDecision GameStreamAdaptiveBitrateController::installDecision(GsAdaptiveBitrateDecision decision) {
    inFlight_ = decision;
    return decision;
}

void GameStreamAdaptiveBitrateController::rememberFailureAt(int kbps) {
    if (kbps <= 0) return;
    // Keeps the lowest failure; only reset() clears it.
    failureCeiling_ = failureCeiling_ ? std::min(*failureCeiling_, kbps) : kbps;
}

void GameStreamAdaptiveBitrateController::latchReliableControlCongestion() {
    latched_ = true;
    successCount_ = 0;
    // A raise after the latch must wait out a full clean period again.
    cleanSince_.reset();
}

void GameStreamAdaptiveBitrateController::releaseLatch() {
    latched_ = false;
    successCount_ = 0;
}

}  // namespace lumaris::app
