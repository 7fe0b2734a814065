#pragma once

#include <QJsonObject>

#include <cstdint>
#include <optional>

#include "rtp_parameters.hpp"

namespace lumaris::app {

// A viewer's "quality" message as the host takes it. No width or height means no limit in that
// dimension. The message's "request_id" is checked but not kept.
struct WebRtcQualityRequest {
    std::optional<int> width;
    std::optional<int> height;
    std::int64_t bitrate = 0;  // kbit/s, 250 to 100000
    std::int64_t fps = 0;      // 1 to 120

    static constexpr int kMaximumDimension = 16384;
    static constexpr qsizetype kMaximumRequestIdLength = 128;

    // None when any field breaks its rule; the host then answers the request as rejected.
    static std::optional<WebRtcQualityRequest> fromMessage(const QJsonObject& message);

    // Sets every encoding of a sender to this bitrate and frame rate, scaled down (never up) so
    // that the source fits the requested size, and prefers keeping the frame rate. False, with
    // nothing changed, when a limited dimension's source size is unknown or there is no encoding.
    bool applyTo(webrtc::RtpParameters& parameters, std::optional<int> sourceHeight,
                 std::optional<int> sourceWidth) const;
    // The scale-down factor that fits the source into the requested size; 1 or more.
    double scaleFor(std::optional<int> sourceHeight, std::optional<int> sourceWidth) const;

    bool operator==(const WebRtcQualityRequest&) const = default;
};

}  // namespace lumaris::app
