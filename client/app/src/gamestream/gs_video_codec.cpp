/*
 * Maps codecs to and from their wire names and flag bits, and picks the one a session uses. Both
 * parsers search kAllGsVideoCodecs and compare with what wireName() or codecModeFlag() gives, so
 * the switches serve both directions. A new codec has to be in that array as well as in the
 * switches to be parsed.
 */
#include "gamestream/gs_video_codec.hpp"

#include "gamestream/nvhttp_text.hpp"

namespace lumaris::app {
namespace {

const QString kNoDecoder =
    QStringLiteral("No GameStream video decoder is configured; falling back instead of advertising decode support");
const QString kNoCommonCodec = QStringLiteral("No common GameStream codec between host and configured decoder");

std::optional<GsVideoCodec> codecNamed(const QString& normalized) {
    for (const GsVideoCodec codec : kAllGsVideoCodecs) {
        if (normalized == wireName(codec)) return codec;
    }
    return std::nullopt;
}

std::optional<GsVideoCodec> codecFlagged(std::optional<qint64> flag) {
    for (const GsVideoCodec codec : kAllGsVideoCodecs) {
        // Only an exact single flag matches: 0x101, two flags combined, finds nothing. An empty
        // optional equals no flag either, so it ends in nullopt.
        if (flag == static_cast<qint64>(codecModeFlag(codec))) return codec;
    }
    return std::nullopt;
}

}  // namespace

QString wireName(GsVideoCodec codec) {
    switch (codec) {
        case GsVideoCodec::H264:
            return QStringLiteral("h264");
        case GsVideoCodec::H265:
            return QStringLiteral("h265");
        case GsVideoCodec::Av1:
            return QStringLiteral("av1");
    }
    return {};
}

QString displayName(GsVideoCodec codec) {
    switch (codec) {
        case GsVideoCodec::H264:
            return QStringLiteral("H.264");
        case GsVideoCodec::H265:
            return QStringLiteral("H.265");
        case GsVideoCodec::Av1:
            return QStringLiteral("AV1");
    }
    return {};
}

std::uint32_t codecModeFlag(GsVideoCodec codec) {
    switch (codec) {
        case GsVideoCodec::H264:
            return 0x1;
        case GsVideoCodec::H265:
            return 0x100;
        case GsVideoCodec::Av1:
            return 0x200;
    }
    return 0;
}

std::expected<GsVideoCodec, GameStreamError> parseGsVideoCodecWireValue(const QString& text) {
    const QString normalized = text.trimmed().toLower();
    if (const auto named = codecNamed(normalized)) return *named;
    const auto flag =
        normalized.startsWith(u"0x") ? parseHexadecimal(QStringView(normalized).mid(2)) : parseDecimal(normalized);
    if (const auto flagged = codecFlagged(flag)) return *flagged;
    return std::unexpected(GameStreamError::format(QStringLiteral("Unsupported GameStream codec: \"%1\"").arg(text)));
}

std::expected<GsCodecPreference, GameStreamError> GsCodecPreference::parse(const QString& text) {
    const QString normalized = text.trimmed().toLower();
    if (normalized == u"auto") return GsCodecPreference{};
    if (const auto named = codecNamed(normalized)) return GsCodecPreference{*named};
    return std::unexpected(GameStreamError::format(QStringLiteral("Invalid codec setting: \"%1\"").arg(text)));
}

std::expected<GsVideoCodec, GameStreamError> selectGameStreamVideoCodec(const GsVideoCodecSet& decodable,
                                                                        const GsVideoCodecSet& host,
                                                                        GsCodecPreference preference) {
    // Checked before the host's set, so with both sets empty the error is about the missing
    // decoder.
    if (decodable.empty()) return std::unexpected(GameStreamError::state(kNoDecoder));
    if (host.empty())
        return std::unexpected(GameStreamError::state(QStringLiteral("Host advertised no recognized video codec")));
    const auto common = [&](GsVideoCodec codec) { return host.contains(codec) && decodable.contains(codec); };
    if (const auto preferred = preference.preferred) {
        if (common(*preferred)) return *preferred;
        // A preference falls back to H.264 alone. If AV1 is preferred and only H.265 is common,
        // the result is an error, although the automatic choice would have taken H.265.
        if (*preferred != GsVideoCodec::H264 && common(GsVideoCodec::H264)) return GsVideoCodec::H264;
        return std::unexpected(GameStreamError::state(kNoCommonCodec));
    }
    // The order here is the ranking and differs from the enum's: with H.264 and AV1 in common, AV1
    // wins.
    for (const GsVideoCodec codec : {GsVideoCodec::H265, GsVideoCodec::Av1, GsVideoCodec::H264}) {
        if (common(codec)) return codec;
    }
    return std::unexpected(GameStreamError::state(kNoCommonCodec));
}

}  // namespace lumaris::app
