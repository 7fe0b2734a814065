/*
 * Works out the numbers a launch starts with: how long to wait for a picture, which size, which
 * rates, and whether the route is public. The functions share no state; values mostly follow a
 * chain from the most specific source to a default and are then limited.
 */
#include "connection/gamestream_start_up_rules.hpp"

#include <algorithm>

#include "connection/gamestream_address.hpp"
#include "core/resolution_preset.hpp"
#include "gamestream/gamestream_quality_messages.hpp"
#include "gamestream/gamestream_reliable_control.hpp"

namespace lumaris::app {
namespace {

// The control profile whose messages a launch waits on.
constexpr int kLaunchControlProfile = 2;

}  // namespace

std::chrono::seconds gameStreamFirstFrameTimeout(bool publicRoute) {
    using namespace std::chrono_literals;
    // The cast drops any fraction of a second: a lifetime of 7.9 s counts as 7 s, giving 13 s on a
    // direct route and 15 s on a public one.
    const auto control = std::chrono::duration_cast<std::chrono::seconds>(
        gameStreamReliableControlMaximumLifetime(kLaunchControlProfile));
    return control + 2s + 3s + 1s + (publicRoute ? 2s : 0s);
}

GameStreamVideoDimensions resolveGameStreamLaunchDimensions(std::optional<GameStreamVideoDimensions> native,
                                                            const QString& resolutionSetting) {
    if (const auto preset = findResolutionPreset(resolutionSetting)) return {preset->width, preset->height};
    if (resolutionSetting == kNativeResolution && native) return *native;
    return {};
}

// The name is lowered first, so "H265" matches too. The parameters run fps, height, requested,
// width, but the call below takes width, height, fps, requested; all are int, so a swap would
// compile unnoticed.
int effectiveAndroidGameStreamBitrateKbps(const QString& codecName, int fps, int height, int requestedKbps, int width) {
    const QString codec = codecName.toLower();
    const GsVideoCodec chosen = codec == u"h265"  ? GsVideoCodec::H265
                                : codec == u"av1" ? GsVideoCodec::Av1
                                                  : GsVideoCodec::H264;
    return effectiveAndroidGameStreamCodecBitrateKbps(chosen, width, height, fps, requestedKbps);
}

GameStreamLaunchRates gameStreamLaunchRates(const DeviceInfo& target, const AppSettings& settings) {
    GameStreamLaunchRates rates;
    // Each target must be settled before its initial value, which it both defaults and caps. A
    // target of 144 fps becomes 120, and a missing initial rate then starts at 120. The lower
    // limit of 1 also keeps the later clamp's range valid.
    rates.targetFps = std::clamp(target.gameStreamTargetFps.value_or(settings.streamFps), 1, 120);
    rates.initialFps = std::clamp(target.gameStreamInitialFps.value_or(rates.targetFps), 1, rates.targetFps);
    rates.targetBitrateKbps = std::clamp(target.gameStreamTargetBitrateKbps.value_or(settings.bitrate), 1, 100000);
    rates.initialBitrateKbps =
        std::clamp(target.gameStreamInitialBitrateKbps.value_or(rates.targetBitrateKbps), 1, rates.targetBitrateKbps);
    return rates;
}

// The first UDP target decides alone when there is one: if it is private, a public localIp is not
// looked at. With no address at all the route counts as not public.
bool isPublicGameStreamLaunchRoute(const DeviceInfo& target) {
    if (target.gameStreamControlViaSignaling) return true;
    if (!target.gameStreamUdpTargets.empty())
        return isPublicGameStreamIpv4Host(target.gameStreamUdpTargets.front().host);
    return target.localIp && isPublicGameStreamIpv4Host(*target.localIp);
}

}  // namespace lumaris::app
