/*
 * Reads claims out of the middle part of a three-part token; the header and the signature are not
 * read. Both claim readers go through decodeTokenPayload() and differ in what they make of a
 * failure.
 */
#include "account/access_token.hpp"

#include <QJsonDocument>
#include <QStringDecoder>

#include <cmath>

namespace lumaris::app {

std::expected<QJsonObject, TokenPayloadError> decodeTokenPayload(const QString& token, QString* detail) {
    const QStringList parts = token.split(u'.');
    // split() keeps empty parts, so "a.b." passes with an empty signature. `detail` stays
    // untouched on this path.
    if (parts.size() != 3) return std::unexpected(TokenPayloadError::NotThreeParts);
    const auto fail = [detail](const QString& why) {
        if (detail != nullptr) *detail = why;
        return std::unexpected(TokenPayloadError::Undecodable);
    };
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // One character beyond a multiple of four holds 6 bits, less than a byte, so no valid encoding
    // has that length.
    if (!decoded || parts[1].size() % 4 == 1) {
        return fail(QStringLiteral("payload is not URL-safe Base64"));
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(*decoded);
    if (utf8.hasError()) return fail(QStringLiteral("payload is not UTF-8"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) return fail(QStringLiteral("payload: ") + error.errorString());
    if (!document.isObject()) return fail(QStringLiteral("payload is not a JSON object"));
    return document.object();
}

std::expected<bool, QString> isTokenExpiredAt(const QString& token, const QDateTime& now, std::chrono::seconds margin) {
    QString detail;
    const auto payload = decodeTokenPayload(token, &detail);
    if (!payload) {
        if (payload.error() == TokenPayloadError::Undecodable) return std::unexpected(detail);
        return true;
    }
    const QJsonValue exp = payload->value(u"exp");
    const double seconds = exp.toDouble(std::nan(""));
    // The NaN default covers a missing or non-numeric claim. The bound keeps the product with 1000
    // below within qint64, whose maximum is about 9.22e18.
    if (!exp.isDouble() || std::trunc(seconds) != seconds || std::abs(seconds) > 9.0e15) return true;
    // With `exp` 1000 and a margin of 60 s the limit is 940,000 ms: that instant still passes,
    // 940,001 is expired.
    const qint64 expiresAtMs = (static_cast<qint64>(seconds) - margin.count()) * 1000;
    return now.toMSecsSinceEpoch() > expiresAtMs;
}

std::optional<QString> userIdFromToken(const QString& token) {
    const auto payload = decodeTokenPayload(token);
    if (!payload) return std::nullopt;
    // toString() is empty for a missing claim or a number, so both end as no id.
    const QString subject = payload->value(u"sub").toString();
    if (subject.isEmpty()) return std::nullopt;
    return subject;
}

}  // namespace lumaris::app
