#pragma once

#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// In the order the host's codec flags list them.
enum class GsVideoCodec { H264, H265, Av1 };

using GsVideoCodecSet = std::set<GsVideoCodec>;

inline constexpr GsVideoCodec kAllGsVideoCodecs[] = {GsVideoCodec::H264, GsVideoCodec::H265, GsVideoCodec::Av1};

// "h264", "h265", "av1".
QString wireName(GsVideoCodec codec);
// "H.264", "H.265", "AV1".
QString displayName(GsVideoCodec codec);
// The `ServerCodecModeSupport` bit: 0x1, 0x100, 0x200.
std::uint32_t codecModeFlag(GsVideoCodec codec);

// A wire name or a flag ("256", "0x100"), trimmed and in any letter case.
std::expected<GsVideoCodec, GameStreamError> parseGsVideoCodecWireValue(const QString& text);

// The codec setting: a codec, or none for the automatic choice.
struct GsCodecPreference {
    std::optional<GsVideoCodec> preferred;

    // "auto", "h264", "h265" or "av1", trimmed and in any letter case; numbers are refused.
    static std::expected<GsCodecPreference, GameStreamError> parse(const QString& text);
};

// The codec both peers take: the preferred one when both have it, else H.264 for a preference
// other than H.264, else (automatic) the first of H.265, AV1 and H.264 that both have.
std::expected<GsVideoCodec, GameStreamError> selectGameStreamVideoCodec(const GsVideoCodecSet& decodable,
                                                                        const GsVideoCodecSet& host,
                                                                        GsCodecPreference preference);

}  // namespace lumaris::app
