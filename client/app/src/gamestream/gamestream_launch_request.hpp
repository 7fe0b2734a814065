#pragma once

#include <cstdint>
#include <optional>

#include "gamestream/gamestream_launch_response.hpp"
#include "gamestream/gs_video_codec.hpp"
#include "signaling/gamestream_control_messages.hpp"

namespace lumaris::app {

// The quality-control protocol a launch asks for, and whether it asks to change dimensions.
struct GameStreamQualityRequest {
    int protocol = 1;
    bool dimensions = false;
};

// From the host's advertised version (1 without server information), whether this session's
// video output can follow resolution changes, and the codec (AV1 never changes dimensions).
GameStreamQualityRequest chooseGameStreamQualityProtocol(std::optional<qint64> hostQualityControlVersion,
                                                         bool dynamicResolution, GsVideoCodec codec);

struct GameStreamLaunchParameters {
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrateKbps = 0;
    GsVideoCodec codec = GsVideoCodec::H264;
    // The native parity-repair function is bound, so the stream may carry parity.
    bool parityRepair = false;
    GameStreamQualityRequest quality;
    // The host display preselected in the current capability epoch.
    std::optional<std::uint32_t> displayId;
};

// The `/launch` keys in wire order; the NVHTTP client puts the identity keys in front.
GameStreamControlQuery buildGameStreamLaunchQuery(const GameStreamLaunchParameters& parameters);

// What the host agreed to: the requested protocol (2 or 3) when the reply repeats it, else 1;
// dimensions only on such a protocol, with the capability, for the requested non-AV1 codec.
struct GameStreamQualityNegotiation {
    int protocol = 1;
    bool dimensions = false;
};
GameStreamQualityNegotiation negotiateGameStreamQuality(const GameStreamQualityRequest& requested,
                                                        const GameStreamLaunchResponse& reply,
                                                        GsVideoCodec requestedCodec, bool dynamicResolution);

// "Stream launched successfully with ..." for the log.
QString describeLaunchedStream(const GameStreamLaunchResponse& reply, const GameStreamLaunchParameters& requested,
                               int negotiatedProtocol);

}  // namespace lumaris::app
