#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace lumaris::app {

// What the viewer asks of the host for a connection; a height of 0 means native.
struct WebRtcViewerQualityTarget {
    std::optional<int> width;
    int height = 0;
    std::int64_t bitrate = 0;  // kbit/s
    std::int64_t fps = 0;

    bool operator==(const WebRtcViewerQualityTarget&) const = default;
};

struct WebRtcConnectionQualityPlan {
    // Default settings start from preset 4 of the ladder; anything else restores what was saved.
    bool startsFromDefault = false;
    bool restoresSavedQuality = false;
    WebRtcViewerQualityTarget target;

    bool operator==(const WebRtcConnectionQualityPlan&) const = default;
};

// The rates clamped to the standard tier; the size passes unchanged.
WebRtcViewerQualityTarget normalizeWebRtcViewerQualityTarget(std::int64_t bitrate, std::int64_t fps, int height,
                                                             std::optional<int> width = std::nullopt);

// From the saved settings: `resolution` is the preset name ("Native" or a named size), `width`
// and `height` its size (none for "Native").
WebRtcConnectionQualityPlan planWebRtcConnectionQuality(std::int64_t bitrate, std::int64_t fps,
                                                        std::optional<int> height, const QString& resolution,
                                                        std::optional<int> width);

}  // namespace lumaris::app
