/*
 * Chooses the quality a viewer asks for when a connection starts. Untouched settings begin from a
 * fixed preset, all others keep the saved values, and both paths send their rates through the same
 * normalization.
 */
#include "core/webrtc_connection_quality_plan.hpp"

#include "core/app_settings.hpp"
#include "core/remote_quality_rates.hpp"
#include "core/resolution_preset.hpp"

namespace lumaris::app {
namespace {

constexpr std::size_t kDefaultPresetIndex = 4;

// All three values must match; default rates with a named resolution count as a saved choice.
// Comparing with a fresh AppSettings keeps this in step when the defaults change.
bool isDefaultQuality(std::int64_t bitrate, std::int64_t fps, const QString& resolution) {
    const AppSettings defaults;
    return resolution == kNativeResolution && bitrate == defaults.bitrate && fps == defaults.streamFps;
}

}  // namespace

WebRtcViewerQualityTarget normalizeWebRtcViewerQualityTarget(std::int64_t bitrate, std::int64_t fps, int height,
                                                             std::optional<int> width) {
    const RemoteQualityRates rates = normalizeRemoteQualityRates(bitrate, fps, false);
    return {.width = width, .height = height, .bitrate = rates.bitrate, .fps = rates.fps};
}

WebRtcConnectionQualityPlan planWebRtcConnectionQuality(std::int64_t bitrate, std::int64_t fps,
                                                        std::optional<int> height, const QString& resolution,
                                                        std::optional<int> width) {
    if (isDefaultQuality(bitrate, fps, resolution)) {
        // Only the preset's height is handed on, so the width stays unlimited.
        const WebRtcQualityPreset& preset = kWebRtcQualityPresets[kDefaultPresetIndex];
        return {.startsFromDefault = true,
                .restoresSavedQuality = false,
                .target = normalizeWebRtcViewerQualityTarget(preset.bitrate, preset.fps, preset.height)};
    }
    // A missing height becomes 0, the target's mark for native size.
    return {.startsFromDefault = false,
            .restoresSavedQuality = true,
            .target = normalizeWebRtcViewerQualityTarget(bitrate, fps, height.value_or(0), width)};
}

}  // namespace lumaris::app
