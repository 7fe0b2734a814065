#pragma once

#include <array>
#include <cstdint>

namespace lumaris::app {

// One step of the viewer's quality ladder; a height of 0 means the host's native resolution.
struct WebRtcQualityPreset {
    int bitrate;  // kbit/s
    int fps;
    int height;
};

// Ascending quality, indexes 0 to 5.
inline constexpr std::array<WebRtcQualityPreset, 6> kWebRtcQualityPresets{{
    {2000, 30, 720},
    {5000, 60, 900},
    {10000, 60, 0},
    {15000, 60, 0},
    {20000, 60, 0},
    {30000, 60, 0},
}};

struct RemoteQualityRateLimits {
    std::int64_t minimumBitrate;  // kbit/s
    std::int64_t maximumBitrate;  // kbit/s
    std::int64_t maximumFps;
};

// WebRTC sessions.
inline constexpr RemoteQualityRateLimits kStandardQualityRateLimits{1000, 100000, 120};
// The direct GameStream connection mode.
inline constexpr RemoteQualityRateLimits kExtendedQualityRateLimits{1000, 200000, 240};

// A bitrate and frame rate within the limits of the tier that produced them.
struct RemoteQualityRates {
    std::int64_t bitrate;  // kbit/s
    std::int64_t fps;

    bool operator==(const RemoteQualityRates&) const = default;
};

// Clamps into the extended tier when `extended`, else the standard one; at least 1 fps.
RemoteQualityRates normalizeRemoteQualityRates(std::int64_t bitrate, std::int64_t fps, bool extended);

}  // namespace lumaris::app
