/*
 * Builds a decoder surface description from raw values and answers codec queries on it. The
 * arguments are checked before the object is filled, so a surface returned by create() has a
 * non-negative texture id, positive dimensions and at least one codec.
 */
#include <algorithm>

#include "gamestream/gamestream_video_backend.hpp"

namespace lumaris::app {

std::expected<GameStreamVideoSurface, GameStreamError> GameStreamVideoSurface::create(
    std::int64_t textureId, std::int64_t width, std::int64_t height, std::vector<GsVideoCodec> supportedCodecs,
    bool dynamicResolutionSupported, bool nativeReceiverSupported) {
    // Zero is a valid id; only negative ones are refused.
    if (textureId < 0) {
        return std::unexpected(GameStreamError::argument(
            QStringLiteral("textureId"), QStringLiteral("must identify a texture registered with the UI engine"),
            QString::number(textureId)));
    }
    if (width <= 0 || height <= 0) {
        return std::unexpected(GameStreamError{GameStreamErrorKind::Argument,
                                               QStringLiteral("Decoder surface dimensions must be positive")});
    }
    if (supportedCodecs.empty()) {
        return std::unexpected(GameStreamError{GameStreamErrorKind::Argument,
                                               QStringLiteral("Decoder must expose at least one real codec")});
    }
    GameStreamVideoSurface surface;
    surface.textureId_ = textureId;
    surface.width_ = width;
    surface.height_ = height;
    // A set in the order first named.
    for (const GsVideoCodec codec : supportedCodecs) {
        // Asks the partly filled surface itself, so duplicates drop out while the order stays:
        // H265, H264, H265 is stored as H265, H264. The emptiness check above therefore still
        // holds for the stored list.
        if (!surface.supports(codec)) surface.supportedCodecs_.push_back(codec);
    }
    surface.dynamicResolutionSupported_ = dynamicResolutionSupported;
    surface.nativeReceiverSupported_ = nativeReceiverSupported;
    return surface;
}

bool GameStreamVideoSurface::supports(GsVideoCodec codec) const {
    return std::ranges::find(supportedCodecs_, codec) != supportedCodecs_.end();
}

}  // namespace lumaris::app
