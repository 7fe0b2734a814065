/*
 * Builds the media texts shown to the user from the labels a session reports, and converts between
 * resolution labels and sizes. In fromLabels the codec is found first, because both other texts
 * depend on it: the decoder is what remains of the codec label without it, and the encoder is the
 * part of the host's list that fits it. The functions keep no state between calls apart from
 * constant tables and compiled patterns.
 */
#include "ui/remote_media_labels.hpp"

#include <QRegularExpression>

#include <algorithm>

#include "core/resolution_preset.hpp"

namespace lumaris::app {
namespace {

// The optional dot takes both "H.264" and "H264". The parentheses are the group that extractCodec
// reads as captured(1).
const QString kCodecNames = QStringLiteral("(H\\.?264|H\\.?265|HEVC|AV1|VP8|VP9)");

QString extractCodec(const QString& label) {
    static const QRegularExpression word(QStringLiteral("\\b") + kCodecNames + QStringLiteral("\\b"),
                                         QRegularExpression::CaseInsensitiveOption);
    const auto match = word.match(label);
    if (!match.hasMatch()) return QStringLiteral("Unknown codec");
    // One upper-case spelling lets the comparisons below and the table lookup in encoderOfCodec
    // work with exact matches: "hevc" becomes "HEVC" and then "H265".
    const QString codec = match.captured(1).toUpper();
    if (codec == u"H.264") return QStringLiteral("H264");
    if (codec == u"H.265" || codec == u"HEVC") return QStringLiteral("H265");
    return codec;
}

// Cuts a leading codec name, then leading separators: "H.264 · NVDEC" becomes " · NVDEC" and then
// "NVDEC". An empty result means that the label names no decoder yet.
QString extractDecoder(const QString& label, const QString& codec) {
    static const QRegularExpression leadingCodec(QStringLiteral("^") + kCodecNames + QStringLiteral("\\b"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression leadingSeparators(QStringLiteral("^\\s*(?:[·/|:>-])+\\s*"));
    QString rest = label.trimmed();
    rest.remove(leadingCodec);
    rest.remove(leadingSeparators);
    // A label that only repeats the codec, such as "H.264 / H264", leaves "H264" here, which is no
    // decoder name.
    if (rest.compare(codec, Qt::CaseInsensitive) == 0) return {};
    return rest.trimmed();
}

bool containsAny(const QString& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text.contains(QLatin1String(word))) return true;
    }
    return false;
}

// The words by which an encoder's name tells the codec it encodes.
struct CodecEncoderNames {
    const char* codec;
    std::initializer_list<const char*> names;
};
const CodecEncoderNames kCodecEncoderNames[] = {
    {"H264", {"264", "avc"}},
    {"H265", {"265", "hevc"}},
    {"AV1", {"av1"}},
};

// A host names one encoder per codec it offers ("libx264/libx265"); the stream uses the one of its
// codec. Without exactly one part that names that codec, the whole text stands.
QString encoderOfCodec(const QString& encoder, const QString& codec) {
    const QStringList parts = encoder.split(u'/', Qt::SkipEmptyParts);
    const auto known = std::ranges::find_if(
        kCodecEncoderNames, [&](const CodecEncoderNames& entry) { return codec == QLatin1String(entry.codec); });
    // VP8, VP9 and "Unknown codec" have no entry in the table, so their encoder text is never
    // split.
    if (parts.size() < 2 || known == std::end(kCodecEncoderNames)) return encoder;
    QString named;
    for (const QString& part : parts) {
        if (!containsAny(part.toLower(), known->names)) continue;
        // A second match makes the choice ambiguous: for H264, "h264_nvenc/libx264" is returned
        // whole, while "libx264/libx265" gives "libx264".
        if (!named.isEmpty()) return encoder;
        named = part.trimmed();
    }
    return named.isEmpty() ? encoder : named;
}

QString labelEncoder(const QString& encoder) {
    const QString lower = encoder.toLower();
    // The hardware words are tested first, so a text that names both kinds, such as
    // "h264_nvenc/libx264", is marked (HW).
    if (containsAny(lower, {"nvidia", "nvenc", "intel", "quick sync", "qsv", "amd", "radeon", "amf", "hardware"}))
        return encoder + QStringLiteral(" (HW)");
    if (containsAny(lower, {"software", "x264", "x265", "openh264", "libvpx", "svt-av1", "aom"}))
        return encoder + QStringLiteral(" (SW)");
    return encoder;
}

}  // namespace

ActiveMediaDetails ActiveMediaDetails::fromLabels(const QString& codecLabel, const QString& encoderLabel,
                                                  const QString& transportLabel, bool encoderAwaited) {
    const QString codec = extractCodec(codecLabel);
    const QString decoder = extractDecoder(codecLabel, codec);
    const QString encoder = encoderOfCodec(encoderLabel.trimmed(), codec);
    const QString separator = QStringLiteral(" · ");
    // For example, "H.264 · NVDEC" with the encoder "libx264/libx265" gives the encoding "H264 ·
    // libx264 (SW)" and the decoding "H264 · NVDEC". An empty encoder shows the codec alone unless
    // one is still awaited.
    return {
        .encoding = !encoder.isEmpty() ? codec + separator + labelEncoder(encoder)
                    : encoderAwaited   ? codec + QStringLiteral(" · detecting host encoder...")
                                       : codec,
        .decoding =
            decoder.isEmpty() ? codec + QStringLiteral(" · detecting local decoder...") : codec + separator + decoder,
        .transport = transportLabel.isEmpty() ? QStringLiteral("Detecting...") : transportLabel,
    };
}

bool supportsWindowsHostControls(const QString& platform, bool hostControlCapable) {
    // The whole name must match after trimming and lower-casing: " Windows " passes, "Windows 11"
    // does not.
    return hostControlCapable && platform.trimmed().toLower() == u"windows";
}

QString remoteTransportLine(RemoteTransportMode mode, bool gameStreamUsesStunP2P, bool sessionConnected,
                            WebRtcRoute webRtcRoute) {
    switch (mode) {
        case RemoteTransportMode::GameStreamDirect:
            return gameStreamUsesStunP2P ? QStringLiteral("GameStream · STUN P2P")
                                         : QStringLiteral("GameStream · direct UDP");
        // Once the session is connected, an unknown mode is described like WebRTC by the second
        // switch.
        case RemoteTransportMode::Unknown:
            if (!sessionConnected) return QStringLiteral("Detecting...");
            break;
        case RemoteTransportMode::WebRtc:
            break;
    }
    switch (webRtcRoute) {
        case WebRtcRoute::Direct:
            return QStringLiteral("WebRTC · direct");
        case WebRtcRoute::StunP2P:
            return QStringLiteral("WebRTC · STUN P2P");
        case WebRtcRoute::Relay:
            return QStringLiteral("WebRTC · relay");
        case WebRtcRoute::Unknown:
            break;
    }
    return QStringLiteral("WebRTC");
}

QString remoteEncoderLine(const std::optional<QString>& gameStreamEncoder, const QString& statsEncoder) {
    // An empty name counts as none, so the statistics can still supply one.
    if (gameStreamEncoder && !gameStreamEncoder->isEmpty()) return *gameStreamEncoder;
    return statsEncoder;
}

std::optional<int> resolutionHeightOf(const QString& label) {
    const QStringList parts = label.split(u'x');
    // "1920x1080" splits into two parts and gives 1080; "Native" gives one part and "1920x1080x60"
    // three, so both give none.
    if (parts.size() != 2) return std::nullopt;
    bool ok = false;
    const int height = parts[1].trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return height;
}

QString resolutionNameForTarget(std::optional<int> width, int height, const QString& fallback) {
    // No width together with height 0 stands for the native size, so this pair must be caught
    // before the presets and the fallback.
    if (!width && height == 0) return kNativeResolution.toString();
    for (const ResolutionPreset& preset : resolutionPresets()) {
        if (width == preset.width && height == preset.height) return preset.name;
    }
    // Written in the form that resolutionHeightOf reads back, with a lower-case x and no spaces.
    if (width) return QString::number(*width) + u'x' + QString::number(height);
    return fallback;
}

}  // namespace lumaris::app
