#pragma once

#include <QString>

#include <expected>
#include <optional>

#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

// What a host's `/launch` reply says about the stream it started.
struct GameStreamLaunchResponse {
    GameStreamSessionKeys keys;
    GsVideoCodec codec = GsVideoCodec::H264;
    // The reply named no codec (H.264 implied).
    bool legacyResponse = false;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<qint64> fps;
    qint64 qualityProtocol = 1;
    bool cursorEmbeddedInVideo = false;
    // The host's session number.
    std::optional<qint64> gameSession;

    // A codec other than `requested` must be one this viewer decodes (`decodable`).
    static std::expected<GameStreamLaunchResponse, GameStreamError> fromXml(const QString& xml,
                                                                            const GsVideoCodecSet& decodable,
                                                                            GsVideoCodec requested);
};

}  // namespace lumaris::app
