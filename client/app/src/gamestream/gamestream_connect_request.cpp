/*
 * Settles a start's bitrates and frame rates by raising targets to the initial values and capping
 * them, and words the log message for a changed bitrate.
 */
#include "gamestream/gamestream_connect_request.hpp"

#include <algorithm>

namespace lumaris::app {

GameStreamRatePlan negotiateGameStreamRates(const GameStreamConnectRequest& request) {
    // A target of 5000 with an initial 8000 keeps 5000 as requested but negotiates 8000; a target
    // of 0 becomes 1.
    const int requested = std::clamp(request.targetBitrateKbps, 1, kMaxGameStreamBitrateKbps);
    return {
        .initialBitrateKbps = request.initialBitrateKbps,
        .requestedTargetKbps = requested,
        .targetBitrateKbps = std::min(std::max(requested, request.initialBitrateKbps), kMaxGameStreamBitrateKbps),
        .launchFps = request.initialFps,
        .targetFps = std::min(std::max(request.targetFps, request.initialFps), kMaxGameStreamFps),
    };
}

std::optional<QString> describeNegotiatedBitrate(const GameStreamRatePlan& plan, GsVideoCodec codec) {
    // The comparison uses the clamped request, so asking for 300000 and getting 200000 is not
    // reported as a change.
    if (plan.targetBitrateKbps == plan.requestedTargetKbps) return std::nullopt;
    return QStringLiteral(
               "Applied negotiated %1 bitrate limits: start=%2kbps, target=%3kbps (requested start=%2kbps, "
               "target=%4kbps)")
        .arg(wireName(codec))
        .arg(plan.initialBitrateKbps)
        .arg(plan.targetBitrateKbps)
        .arg(plan.requestedTargetKbps);
}

}  // namespace lumaris::app
