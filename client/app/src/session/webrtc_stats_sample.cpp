/*
 * Reduces a statistics report to the few values the viewer uses, words the codec label and
 * computes packet loss. readWebRtcStatsSample() goes through the report once and searches it again
 * for the two candidates of a succeeded pair. Reading and labelling keep nothing between calls;
 * WebRtcLossMeter does remember the previous counters, so its samples have to come in order.
 */
#include "session/webrtc_stats_sample.hpp"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace lumaris::app {
namespace {

constexpr std::int64_t kLargestCounterStep = 2147483648;
constexpr qsizetype kDecoderLabelLength = 20;

// A missing, NaN or infinite value gives 0, as converting the latter two to an integer is
// undefined. Fractions are cut off: 29.97 becomes 29.
std::int64_t integer(const webrtc::RtcStats& stats, std::string_view key) {
    const auto value = stats.number(key);
    return value && std::isfinite(*value) ? static_cast<std::int64_t>(*value) : 0;
}

QString text(const webrtc::RtcStats& stats, std::string_view key) {
    const auto value = stats.text(key);
    return value ? QString::fromStdString(*value) : QString();
}

// WebRTC reports jitter in seconds, so 0.012 becomes 12 ms. An absent counter reads as 0 and
// cannot be told from a real zero.
WebRtcInboundVideo readInboundVideo(const webrtc::RtcStats& stats) {
    return {.frameWidth = static_cast<int>(integer(stats, "frameWidth")),
            .frameHeight = static_cast<int>(integer(stats, "frameHeight")),
            .jitterMs = stats.number("jitter").value_or(0) * 1000.0,
            .packetsLost = integer(stats, "packetsLost"),
            .packetsReceived = integer(stats, "packetsReceived"),
            .framesDecoded = integer(stats, "framesDecoded"),
            .framesReceived = integer(stats, "framesReceived"),
            .decoderImplementation = text(stats, "decoderImplementation")};
}

// The route of a candidate pair from its two candidates' types ("host", "srflx", "prflx", "relay").
WebRtcRoute routeOf(const webrtc::StatsReport& report, const webrtc::RtcStats& pair) {
    // Empty when the pair names no candidate, when no entry has that id, or when the entry carries
    // no type; routeOf() then answers Unknown.
    const auto typeOf = [&report, &pair](std::string_view idKey) -> std::optional<std::string> {
        const auto id = pair.text(idKey);
        if (!id) return std::nullopt;
        for (const webrtc::RtcStats& stats : report.all()) {
            if (stats.id == *id) return stats.text("candidateType");
        }
        return std::nullopt;
    };
    const auto local = typeOf("localCandidateId");
    const auto remote = typeOf("remoteCandidateId");
    if (!local || !remote) return WebRtcRoute::Unknown;
    // One relayed end is enough, so host with relay is Relay. Host on both ends is Direct, and
    // other mixes, such as host with srflx, fall through to StunP2P.
    if (*local == "relay" || *remote == "relay") return WebRtcRoute::Relay;
    if (*local == "host" && *remote == "host") return WebRtcRoute::Direct;
    return WebRtcRoute::StunP2P;
}

// The search is case-sensitive and the word lists are lower case, so the text must be lowered
// first.
bool containsAny(const QString& text, const QStringList& words) {
    return std::ranges::any_of(words, [&](const QString& word) { return text.contains(word); });
}

}  // namespace

WebRtcStatsSample readWebRtcStatsSample(const webrtc::StatsReport& report) {
    WebRtcStatsSample sample;
    for (const webrtc::RtcStats& stats : report.all()) {
        if (stats.type == "inbound-rtp" && stats.text("kind") == "video") {
            sample.video = readInboundVideo(stats);
        } else if (stats.type == "candidate-pair" && stats.text("state") == "succeeded") {
            // If several pairs have succeeded, the last in the report sets both round trip and
            // route. The value comes in seconds: 0.0456 gives 45.
            sample.roundTripMs = static_cast<std::int64_t>(stats.number("currentRoundTripTime").value_or(0) * 1000.0);
            sample.route = routeOf(report, stats);
        } else if (stats.type == "codec" && sample.codecName.isEmpty()) {
            const QString mimeType = text(stats, "mimeType");
            // Audio codecs leave codecName empty, so the search goes on to the first video entry;
            // 6 is the length of "video/".
            if (mimeType.startsWith(u"video/")) sample.codecName = mimeType.mid(6);
        }
    }
    return sample;
}

QString composeCodecLabel(const QString& codecName, const QString& decoderImplementation) {
    const QString codec = codecName.toUpper();
    if (decoderImplementation.isEmpty()) return codec;
    const QString decoder = decoderImplementation.left(kDecoderLabelLength);
    // Taken from the full name and not from the shortened label, so a word beyond the 20th
    // character still decides the suffix.
    const QString lower = decoderImplementation.toLower();
    static const QStringList software{QStringLiteral("ffmpeg"),   QStringLiteral("libvpx"),
                                      QStringLiteral("dav1d"),    QStringLiteral("openh264"),
                                      QStringLiteral("software"), QStringLiteral("unknown")};
    static const QStringList hardware{
        QStringLiteral("nvdec"),        QStringLiteral("d3d11"),      QStringLiteral("dxva"),
        QStringLiteral("videotoolbox"), QStringLiteral("mediacodec"), QStringLiteral("vaapi"),
        QStringLiteral("vda"),          QStringLiteral("omx"),        QStringLiteral("c2."),
        QStringLiteral("qsv"),          QStringLiteral("hardware"),   QStringLiteral("external")};
    QString label = codec + QStringLiteral(" · ") + decoder;
    // Software is tested first, so a name with words from both lists, such as "ffmpeg vaapi", is
    // marked SW. A name matching neither gets no suffix.
    if (containsAny(lower, software)) {
        label += QStringLiteral(" (SW)");
    } else if (containsAny(lower, hardware)) {
        label += QStringLiteral(" (HW)");
    }
    return label;
}

double WebRtcLossMeter::observe(std::int64_t packetsLost, std::int64_t packetsReceived) {
    // A counter that went backwards counts as no change instead of a negative loss. From 10 lost
    // and 990 received to 15 and 1085, the steps are 5 and 95, which gives 5.0.
    const std::int64_t lost = std::clamp(packetsLost - lost_, std::int64_t{0}, kLargestCounterStep);
    const std::int64_t received = std::clamp(packetsReceived - received_, std::int64_t{0}, kLargestCounterStep);
    // The raw counters are kept even when a step was clamped, so the next sample is measured from
    // the new base.
    lost_ = packetsLost;
    received_ = packetsReceived;
    const std::int64_t total = lost + received;
    return total == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(total) * 100.0;
}

}  // namespace lumaris::app
