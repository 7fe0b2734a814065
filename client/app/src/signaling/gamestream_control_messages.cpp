/*
 * Builds the two envelopes of a relayed GameStream setup call, the viewer's request and the host's
 * response. Each builder checks its arguments first and returns the first error found, so an
 * envelope exists only when every check passed. The request builder hands its query to
 * checkedQuery, which validates the entries and converts them to JSON in one pass. Size limits are
 * measured in UTF-8 bytes, while QString counts UTF-16 units.
 */
#include "signaling/gamestream_control_messages.hpp"

#include <QRegularExpression>
#include <QSet>

#include "signaling/signaling_uuid.hpp"

namespace lumaris::app {
namespace {

constexpr std::size_t kMaxQueryEntries = 16;
constexpr qsizetype kMaxKeyBytes = 64;
constexpr qsizetype kMaxValueBytes = 2048;
constexpr qsizetype kMaxQueryBytes = 8192;

bool isSetupPath(const QString& path) {
    // Exact, case-sensitive matches: "/Launch" or "/launch?x=1" is refused.
    static const QSet<QString> paths = {QStringLiteral("/serverinfo"), QStringLiteral("/launch"),
                                        QStringLiteral("/cancel"), QStringLiteral("/punch"),
                                        QStringLiteral("/monitors")};
    return paths.contains(path);
}

bool isValidKey(const QString& key) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    // The pattern needs at least one character, so an empty key fails.
    return pattern.match(key).hasMatch() && key.toUtf8().size() <= kMaxKeyBytes;
}

bool isControlCharacter(QChar c) {
    // Covers C0 (up to 0x1F), DEL (0x7F) and C1 (0x80 to 0x9F); tab and line breaks are therefore
    // refused in values.
    return c.unicode() <= 0x1F || (c.unicode() >= 0x7F && c.unicode() <= 0x9F);
}

bool isValidValue(const QString& value) {
    // An empty value passes.
    return value.toUtf8().size() <= kMaxValueBytes && std::ranges::none_of(value, isControlCharacter);
}

std::expected<nlohmann::ordered_json, SignalingError> checkedQuery(const GameStreamControlQuery& query) {
    // Sixteen entries pass, seventeen do not.
    if (query.size() > kMaxQueryEntries) {
        return std::unexpected(
            SignalingError::argument("query", "has too many entries", QString::number(query.size())));
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    QSet<QString> keys;
    qsizetype totalBytes = 0;
    for (const auto& [key, value] : query) {
        // A repeated key has to be caught here, because the assignment into `object` below would
        // silently replace the earlier value.
        if (!isValidKey(key) || keys.contains(key)) {
            return std::unexpected(SignalingError::argument("query", "contains an invalid key", key));
        }
        if (!isValidValue(value)) {
            return std::unexpected(SignalingError::argument("query", "contains an invalid value", value));
        }
        totalBytes += key.toUtf8().size() + value.toUtf8().size();
        // The running total can fail a query whose entries each pass: four values of 2048 bytes
        // under one-byte keys make 4 * 2049 = 8196, over 8192. JSON quotes and escapes are not
        // counted.
        if (totalBytes > kMaxQueryBytes) return std::unexpected(SignalingError::argument("query", "is too large"));
        keys.insert(key);
        // An ordered_json object keeps insertion order, so the entries are sent in the order of
        // the query.
        object[key.toStdString()] = value.toStdString();
    }
    return object;
}

}  // namespace

std::expected<SignalingEnvelope, SignalingError> buildGameStreamControlRequestMessage(
    const QString& path, const GameStreamControlQuery& query, const QString& requestId, const QString& sessionId,
    const QString& targetId) {
    if (targetId.isEmpty() || sessionId.isEmpty()) {
        return std::unexpected(SignalingError::invalid(QStringLiteral("targetId and sessionId must not be empty")));
    }
    if (!matchesUuidWirePattern(requestId)) {
        return std::unexpected(SignalingError::argument("requestId", "must be a UUID", requestId));
    }
    if (!isSetupPath(path)) return std::unexpected(SignalingError::argument("path", "is not a setup RPC path", path));
    auto checked = checkedQuery(query);
    if (!checked) return std::unexpected(checked.error());
    // nlohmann::json reads a braced list whose elements are all pairs starting with a string as an
    // object, so each new element here must keep that shape.
    return SignalingEnvelope{QStringLiteral("GameStreamControlRequest"),
                             {{"target_id", targetId.toStdString()},
                              {"session_id", sessionId.toStdString()},
                              {"request_id", requestId.toStdString()},
                              {"path", path.toStdString()},
                              {"query", std::move(*checked)}}};
}

std::expected<SignalingEnvelope, SignalingError> buildGameStreamControlResponseMessage(
    const QString& targetId, const QString& body, const QString& requestId, const QString& sessionId, int statusCode) {
    if (targetId.isEmpty() || !matchesUuidWirePattern(requestId)) {
        return std::unexpected(SignalingError::invalid(QStringLiteral("Invalid GameStream control response route")));
    }
    if (statusCode < 100 || statusCode > 599) {
        return std::unexpected(SignalingError::argument("statusCode", "must be 100..599", QString::number(statusCode)));
    }
    // Counted after encoding: 65536 ASCII characters pass, but 21846 characters of three bytes
    // each make 65538 and are refused.
    if (body.toUtf8().size() > kMaxGameStreamControlBodyBytes) {
        return std::unexpected(SignalingError::argument("body", "exceeds 64 KiB", QString::number(body.size())));
    }
    return SignalingEnvelope{QStringLiteral("GameStreamControlResponse"),
                             {{"target_id", targetId.toStdString()},
                              {"session_id", sessionId.toStdString()},
                              {"request_id", requestId.toStdString()},
                              {"status_code", statusCode},
                              {"body", body.toStdString()}}};
}

}  // namespace lumaris::app
