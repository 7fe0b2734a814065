/*
 * Turns network statistics into single steps on the preset ladder, and places a confirmed quality
 * on that ladder. A run of poor or good samples is needed for a step, and a sample of the other
 * sort, or one in between, ends the run.
 */
#include "session/webrtc_quality_adaptation.hpp"

#include "core/remote_quality_rates.hpp"

namespace lumaris::app {

bool isPoorWebRtcSample(double lossPercent, double jitterMs, std::int64_t roundTripMs) {
    return lossPercent > 2.0 || jitterMs > 50.0 || roundTripMs > 100;
}

bool isGoodWebRtcSample(double lossPercent, double jitterMs, std::int64_t roundTripMs) {
    // All three must be good, while one poor value makes a sample poor. A loss of 1% is thus
    // neither and resets both counts.
    return lossPercent < 0.5 && jitterMs < 20.0 && roundTripMs < 50;
}

WebRtcQualityStep WebRtcQualityAdaptation::observe(double lossPercent, double jitterMs, std::int64_t roundTripMs,
                                                   int currentPreset, bool requestPending) {
    if (isPoorWebRtcSample(lossPercent, jitterMs, roundTripMs)) {
        ++poor_;
        good_ = 0;
        // The count is kept when a step is held back, so a pending request delays the step only to
        // the first poor sample after it ends.
        if (poor_ < kPoorSamplesToStepDown || currentPreset <= 0 || requestPending) return WebRtcQualityStep::None;
        poor_ = 0;
        return WebRtcQualityStep::Down;
    }
    if (isGoodWebRtcSample(lossPercent, jitterMs, roundTripMs)) {
        ++good_;
        poor_ = 0;
        if (good_ < kGoodSamplesToStepUp || currentPreset >= kHighestAdaptivePreset || requestPending) {
            return WebRtcQualityStep::None;
        }
        good_ = 0;
        return WebRtcQualityStep::Up;
    }
    reset();
    return WebRtcQualityStep::None;
}

int webRtcPresetIndexForConfirmedQuality(std::int64_t bitrate, std::int64_t fps, int height) {
    int above = 0;
    for (int index = 0; index < static_cast<int>(kWebRtcQualityPresets.size()); ++index) {
        const WebRtcQualityPreset& preset = kWebRtcQualityPresets[index];
        if (preset.bitrate == bitrate && preset.fps == fps && preset.height == height) return index;
        if (preset.bitrate < bitrate && preset.fps <= fps) above = index + 1;
    }
    // When even the last preset qualifies as lower, one above it would lie past the table, so the
    // last index is used.
    return std::min(above, static_cast<int>(kWebRtcQualityPresets.size()) - 1);
}

}  // namespace lumaris::app
