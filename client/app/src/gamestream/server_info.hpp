#pragma once

#include <QString>

#include <expected>
#include <optional>

#include "gamestream/gamestream_error.hpp"
#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

struct GsDisplaySize {
    int width = 0;
    int height = 0;

    bool operator==(const GsDisplaySize&) const = default;
};

// What a host's `/serverinfo` reply says about it.
struct ServerInfo {
    QString hostname;
    bool paired = false;
    // The advertised codec mask without the bits of known codecs.
    qint64 unknownCodecFlags = 0;
    GsVideoCodecSet supportedCodecs;
    QString encoderName;
    qint64 qualityControlVersion = 1;
    qint64 inputProtocolVersion = 1;
    // Both sides or neither; 1..7680 by 1..4320.
    std::optional<GsDisplaySize> nativeDisplay;

    // Exactly one decimal `ServerCodecModeSupport` is required; the rest is read leniently,
    // except display dimensions that are given but incomplete or out of range.
    static std::expected<ServerInfo, GameStreamError> fromXml(const QString& xml);

    bool operator==(const ServerInfo&) const = default;
};

}  // namespace lumaris::app
