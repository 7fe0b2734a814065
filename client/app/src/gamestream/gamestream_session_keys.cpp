/*
 * Reads the session key, the IV and the audio key from the host's launch reply. fromLaunchXml
 * takes them in that order and stops at the first error. requiredKey and readAudioKey find the
 * element's text and both end in decodeGameStreamKey, which checks the encoding and the length.
 */
#include "gamestream/gamestream_session_keys.hpp"

#include <QByteArray>

#include "gamestream/nvhttp_text.hpp"

namespace lumaris::app {
namespace {

std::expected<GameStreamKey, GameStreamError> requiredKey(const QString& xml, const QString& tag,
                                                          const QString& label) {
    const auto text = nvhttpElementText(xml, tag, true);
    if (!text) return std::unexpected(GameStreamError::format(QStringLiteral("Launch response has no ") + label));
    return decodeGameStreamKey(*text, label);
}

std::expected<GameStreamKey, GameStreamError> readAudioKey(const QString& xml) {
    const QString label = QStringLiteral("audio key");
    // The opening tag is tested separately, so that a missing element and one whose text cannot be
    // read give different errors.
    if (!nvhttpElementOpens(xml, QStringLiteral("audiokey"))) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Launch response has no ") + label));
    }
    const auto text = nvhttpElementText(xml, QStringLiteral("audiokey"));
    if (!text) return std::unexpected(GameStreamError::format(QStringLiteral("Invalid audio key element")));
    return decodeGameStreamKey(*text, label);
}

}  // namespace

std::expected<GameStreamKey, GameStreamError> decodeGameStreamKey(const QString& text, const QString& label) {
    // Without the abort option Qt skips invalid characters, and a damaged text could still decode
    // to 16 bytes of a wrong key.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A reference, because a QByteArray copy would share the buffer, and wipeByteArray leaves
    // shared buffers alone.
    QByteArray& bytes = decoded.decoded;
    std::expected<GameStreamKey, GameStreamError> key;
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        key =
            std::unexpected(GameStreamError::format(QStringLiteral("Invalid ") + label + QStringLiteral(" encoding")));
    } else if (bytes.size() != 16) {
        // 24 characters ending in "==" decode to 16 bytes and pass; 32 without padding decode to
        // 24 and are refused.
        key = std::unexpected(
            GameStreamError::format(QStringLiteral("Invalid %1 length: %2").arg(label).arg(bytes.size())));
    } else {
        key = GameStreamKey(
            std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(bytes.constData()), 16));
    }
    // The branches above store their result instead of returning it, so that the decoded bytes are
    // wiped on the error paths too.
    wipeByteArray(bytes);
    return key;
}

std::expected<GameStreamSessionKeys, GameStreamError> GameStreamSessionKeys::fromLaunchXml(const QString& xml) {
    auto sessionKey = requiredKey(xml, QStringLiteral("sessionkey"), QStringLiteral("session key"));
    if (!sessionKey) return std::unexpected(sessionKey.error());
    auto iv = requiredKey(xml, QStringLiteral("iv"), QStringLiteral("IV"));
    if (!iv) return std::unexpected(iv.error());
    auto audio = readAudioKey(xml);
    if (!audio) return std::unexpected(audio.error());
    if (*audio == *sessionKey) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("Launch response reuses the session key as audio key")));
    }
    // The order is that of the fields, not of the reading above; all three have one type, so a
    // swap would still compile.
    return GameStreamSessionKeys{*sessionKey, *audio, *iv};
}

}  // namespace lumaris::app
