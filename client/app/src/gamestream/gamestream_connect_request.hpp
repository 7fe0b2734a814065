#pragma once

#include <QString>

#include <optional>

#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

inline constexpr int kMaxGameStreamBitrateKbps = 200000;
inline constexpr int kMaxGameStreamFps = 240;

// What the connection manager asks of one session start.
struct GameStreamConnectRequest {
    // Requested bitrate ceiling; limited to 1..200000.
    int targetBitrateKbps = 0;
    int targetFps = 0;
    // Sent in `/launch`; the adaptive controller's first target.
    int initialBitrateKbps = 0;
    // "auto", "h264", "h265" or "av1".
    QString codecPreference;
    // The local video output can follow resolution changes during the stream.
    bool dynamicResolutionSupported = false;
    // Sent in `/launch`.
    int initialFps = 0;
    int height = 0;
    // Given only on public UDP routes; applied bitrates never exceed it.
    std::optional<int> publicRouteBitrateCapKbps;
    int width = 0;
};

// The bitrates and frame rates a start settles on before it launches.
struct GameStreamRatePlan {
    int initialBitrateKbps = 0;
    int requestedTargetKbps = 0;
    // Never below the initial bitrate, never above 200000.
    int targetBitrateKbps = 0;
    int launchFps = 0;
    // Never below the launch frame rate, never above 240.
    int targetFps = 0;
};

GameStreamRatePlan negotiateGameStreamRates(const GameStreamConnectRequest& request);

// "Applied negotiated ..." when the negotiated target differs from the requested one.
std::optional<QString> describeNegotiatedBitrate(const GameStreamRatePlan& plan, GsVideoCodec codec);

}  // namespace lumaris::app
