#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <expected>
#include <optional>

namespace lumaris::app {

enum class TokenPayloadError { NotThreeParts, Undecodable };

// The JSON object in the middle of a "header.payload.signature" token (URL-safe Base64, padding
// optional). Undecodable covers bad Base64, bad UTF-8 or JSON, and a payload that is no object;
// `detail` then says which.
std::expected<QJsonObject, TokenPayloadError> decodeTokenPayload(const QString& token, QString* detail = nullptr);

// Whether `now` is after the token's integer `exp` claim less `margin`. A token without a readable
// integer `exp` counts as expired; an undecodable one is an error text, for the caller to log.
std::expected<bool, QString> isTokenExpiredAt(const QString& token, const QDateTime& now, std::chrono::seconds margin);

// The token's non-empty text claim `sub`.
std::optional<QString> userIdFromToken(const QString& token);

}  // namespace lumaris::app
