/*
 * Parses and validates a host's launch reply into a GameStreamLaunchResponse. The session keys are
 * read first, then the codec, the cursor flag and the stream's size and rate, and the first
 * failure ends the parse with its error. The result is built only after these checks, so a caller
 * never gets a partly filled response.
 */
#include "gamestream/gamestream_launch_response.hpp"

#include "gamestream/gamestream_connect_request.hpp"
#include "gamestream/nvhttp_text.hpp"

namespace lumaris::app {
namespace {

// The largest stream a host's quality commit may state; a launch beyond it would run a stream
// that no quality request can describe.
constexpr qint64 kMaxStreamWidth = 7680;
constexpr qint64 kMaxStreamHeight = 4320;

struct ReplyCodec {
    GsVideoCodec codec;
    bool legacy;
};

std::expected<ReplyCodec, GameStreamError> replyCodec(const QString& xml, GsVideoCodec requested) {
    const QString tag = QStringLiteral("codec");
    if (!nvhttpElementOpens(xml, tag)) {
        if (requested == GsVideoCodec::H264) return ReplyCodec{GsVideoCodec::H264, true};
        return std::unexpected(
            GameStreamError::format(QStringLiteral("Legacy launch response omitted codec for ") + wireName(requested)));
    }
    const QStringList texts = nvhttpElementTexts(xml, tag);
    // An element that opens but yields no text, or appears more than once, is an error and not a
    // legacy reply.
    if (texts.size() != 1) return std::unexpected(GameStreamError::format(QStringLiteral("Invalid codec element")));
    const auto codec = parseGsVideoCodecWireValue(texts.first());
    if (!codec) return std::unexpected(codec.error());
    return ReplyCodec{*codec, false};
}

std::expected<bool, GameStreamError> cursorInVideo(const QString& xml) {
    const QStringList texts = nvhttpElementTexts(xml, QStringLiteral("cursorinvideo"));
    // An absent element means the cursor is not in the video; a present one must hold exactly 0 or
    // 1 once trimmed.
    if (texts.isEmpty()) return false;
    if (texts.size() > 1)
        return std::unexpected(GameStreamError::format(QStringLiteral("Invalid cursorinvideo element")));
    const QString value = texts.first().trimmed();
    if (value == u"0") return false;
    if (value == u"1") return true;
    return std::unexpected(GameStreamError::format(QStringLiteral("Invalid cursorinvideo value")));
}

}  // namespace

std::expected<GameStreamLaunchResponse, GameStreamError> GameStreamLaunchResponse::fromXml(
    const QString& xml, const GsVideoCodecSet& decodable, GsVideoCodec requested) {
    auto keys = GameStreamSessionKeys::fromLaunchXml(xml);
    if (!keys) return std::unexpected(keys.error());
    const auto codec = replyCodec(xml, requested);
    if (!codec) return std::unexpected(codec.error());
    // The requested codec is accepted without consulting `decodable`; the set matters only when
    // the host picked another one.
    if (codec->codec != requested && !decodable.contains(codec->codec)) {
        const QString chosen = wireName(codec->codec);
        return std::unexpected(GameStreamError::format(
            QStringLiteral("Host selected %1, but %2 was requested and %1 is not decodable here")
                .arg(chosen, wireName(requested))));
    }
    const auto cursor = cursorInVideo(xml);
    if (!cursor) return std::unexpected(cursor.error());
    const auto width = nvhttpPositiveElement(xml, QStringLiteral("width"));
    const auto height = nvhttpPositiveElement(xml, QStringLiteral("height"));
    const auto fps = nvhttpPositiveElement(xml, QStringLiteral("fps"));
    // An absent size stands in as 1 and passes, so only stated sizes are limited: 7680 wide is
    // accepted, 7681 is not.
    if (width.value_or(1) > kMaxStreamWidth || height.value_or(1) > kMaxStreamHeight) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Invalid launched stream dimensions")));
    }
    if (fps.value_or(1) > kMaxGameStreamFps) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Invalid launched stream frame rate")));
    }
    return GameStreamLaunchResponse{
        .keys = std::move(*keys),
        .codec = codec->codec,
        .legacyResponse = codec->legacy,
        .width = width,
        .height = height,
        .fps = fps,
        .qualityProtocol = nvhttpPositiveElement(xml, QStringLiteral("qualityprotocol")).value_or(1),
        .cursorEmbeddedInVideo = *cursor,
        .gameSession = nvhttpPositiveElement(xml, QStringLiteral("gamesession")),
    };
}

}  // namespace lumaris::app
