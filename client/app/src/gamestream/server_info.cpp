/*
 * Turns a host's server info reply into a ServerInfo. The codec mask and the display size are
 * checked first, and either can fail the whole reply; the remaining fields fall back to defaults
 * when they are missing. The mask is then split into the codecs this program knows and the
 * leftover bits.
 */
#include "gamestream/server_info.hpp"

#include "gamestream/nvhttp_text.hpp"

namespace lumaris::app {
namespace {

constexpr qint64 kKnownCodecFlags = 0x301;
constexpr qint64 kMaxDisplayWidth = 7680;
constexpr qint64 kMaxDisplayHeight = 4320;

// A trimmed decimal of at least 1; 1 for anything else.
qint64 protocolVersion(const QString& xml, const QString& tag) {
    const auto text = nvhttpElementText(xml, tag);
    const auto version = text ? parseDecimal(text->trimmed()) : std::nullopt;
    return version && *version >= 1 ? *version : 1;
}

// Has three results: no size when both texts are missing or blank, an error when one is missing or
// out of range, and otherwise the size. A width of 1920 without a height is an error, and so is 0
// by 0.
std::expected<std::optional<GsDisplaySize>, GameStreamError> readNativeDisplay(const QString& xml) {
    const QString widthText = nvhttpElementText(xml, QStringLiteral("DisplayWidth")).value_or(QString()).trimmed();
    const QString heightText = nvhttpElementText(xml, QStringLiteral("DisplayHeight")).value_or(QString()).trimmed();
    if (widthText.isEmpty() && heightText.isEmpty()) return std::nullopt;
    const auto width = parseDecimal(widthText);
    const auto height = parseDecimal(heightText);
    if (!width || !height || *width < 1 || *width > kMaxDisplayWidth || *height < 1 || *height > kMaxDisplayHeight) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("Host native display dimensions are incomplete or invalid")));
    }
    return GsDisplaySize{static_cast<int>(*width), static_cast<int>(*height)};
}

}  // namespace

std::expected<ServerInfo, GameStreamError> ServerInfo::fromXml(const QString& xml) {
    // A missing element and a repeated one are both refused, since neither gives one clear mask.
    const QStringList modes = nvhttpElementTexts(xml, QStringLiteral("ServerCodecModeSupport"));
    if (modes.size() != 1) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("Host response must contain one ServerCodecModeSupport element")));
    }
    const QString modeText = modes.first().trimmed();
    const auto mask = parseDecimal(modeText);
    if (!mask || *mask < 0) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("Invalid ServerCodecModeSupport: \"%1\"").arg(modeText)));
    }
    const auto display = readNativeDisplay(xml);
    if (!display) return std::unexpected(display.error());

    ServerInfo info;
    for (const GsVideoCodec codec : kAllGsVideoCodecs) {
        // Compares with the whole flag, so a codec whose flag has several bits needs all of them
        // set.
        if ((*mask & codecModeFlag(codec)) == codecModeFlag(codec)) info.supportedCodecs.insert(codec);
    }
    // A mask of 1793 (0x701) leaves 0x400 here, because 0x301 is removed.
    info.unknownCodecFlags = *mask & ~kKnownCodecFlags;
    info.qualityControlVersion = protocolVersion(xml, QStringLiteral("QualityControlVersion"));
    info.inputProtocolVersion = protocolVersion(xml, QStringLiteral("InputProtocolVersion"));
    info.nativeDisplay = *display;
    info.hostname = nvhttpElementText(xml, QStringLiteral("hostname")).value_or(QString());
    // The text is compared untrimmed, so a missing element, or "1" with white space around it,
    // counts as not paired.
    info.paired = nvhttpElementText(xml, QStringLiteral("PairStatus")) == QStringLiteral("1");
    info.encoderName = nvhttpElementText(xml, QStringLiteral("EncoderName")).value_or(QString()).trimmed();
    return info;
}

}  // namespace lumaris::app
