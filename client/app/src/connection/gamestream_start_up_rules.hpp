#pragma once

#include <QString>

#include <chrono>
#include <optional>

#include "connection/connection_state.hpp"
#include "connection/device_info.hpp"
#include "core/app_settings.hpp"

namespace lumaris::app {

// How long a launched stream may take to show its first decoded picture: the longest life of a
// reliable control message, plus the launch's own steps, plus 2 s more over public UDP.
std::chrono::seconds gameStreamFirstFrameTimeout(bool publicRoute);

// The launch size: a named preset of the setting; for "Native" the host's own size when known;
// 1920x1080 otherwise.
GameStreamVideoDimensions resolveGameStreamLaunchDimensions(std::optional<GameStreamVideoDimensions> native,
                                                            const QString& resolutionSetting);

// The usable starting bitrate (kbit/s) of the codec named by a setting ("h265", "av1", else H.264).
int effectiveAndroidGameStreamBitrateKbps(const QString& codecName, int fps, int height, int requestedKbps, int width);

// The rates a launch aims for and starts at: the target's own, else the settings', within
// 1..120 fps and 1..100000 kbit/s; the start never above the target.
struct GameStreamLaunchRates {
    int targetFps = 0;
    int initialFps = 0;
    int targetBitrateKbps = 0;
    int initialBitrateKbps = 0;

    bool operator==(const GameStreamLaunchRates&) const = default;
};
GameStreamLaunchRates gameStreamLaunchRates(const DeviceInfo& target, const AppSettings& settings);

// The media runs over public UDP: setup relayed by signaling, or a public address for the first
// UDP target, else for the host address.
bool isPublicGameStreamLaunchRoute(const DeviceInfo& target);

}  // namespace lumaris::app
