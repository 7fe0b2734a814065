#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "session/session_state.hpp"
#include "stats_report.hpp"

namespace lumaris::app {

// What the viewer reads of its received video stream in one statistics report.
struct WebRtcInboundVideo {
    int frameWidth = 0;
    int frameHeight = 0;
    double jitterMs = 0;
    std::int64_t packetsLost = 0;
    std::int64_t packetsReceived = 0;
    std::int64_t framesDecoded = 0;
    std::int64_t framesReceived = 0;
    QString decoderImplementation;

    bool operator==(const WebRtcInboundVideo&) const = default;
};

struct WebRtcStatsSample {
    std::optional<WebRtcInboundVideo> video;
    // The succeeded candidate pair's round trip, in whole milliseconds (0 when unknown).
    std::int64_t roundTripMs = 0;
    // The first video codec's name after "video/" ("H264").
    QString codecName;
    // From the candidate types of the succeeded pair.
    WebRtcRoute route = WebRtcRoute::Unknown;

    bool operator==(const WebRtcStatsSample&) const = default;
};

WebRtcStatsSample readWebRtcStatsSample(const webrtc::StatsReport& report);

// "H264", or "H264 · <decoder>" with " (SW)" or " (HW)" when the decoder's name tells which.
QString composeCodecLabel(const QString& codecName, const QString& decoderImplementation);

// Packet loss between consecutive samples, from the cumulative counters.
class WebRtcLossMeter {
public:
    void reset() { lost_ = received_ = 0; }
    // Per cent of the packets since the previous sample that were lost; 0 when none arrived.
    double observe(std::int64_t packetsLost, std::int64_t packetsReceived);

private:
    std::int64_t lost_ = 0;
    std::int64_t received_ = 0;
};

}  // namespace lumaris::app
