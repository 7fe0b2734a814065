/*
 * Decodes received frames into messages and offers helpers for reading and storing them. Decoding
 * checks the outer shape first, then the text fields of two message types, and a mismatch anywhere
 * takes the same failure path. The two registration readers share one rule for blank text.
 */
#include "signaling/signaling_message.hpp"

#include <QJsonDocument>

#include <vector>

namespace lumaris::app {
namespace {

// The payload keys that the client itself reads as text.
std::vector<QStringView> textFieldsOf(const QString& type) {
    if (type == u"Error") return {u"code", u"message"};
    if (type == u"RequestLogs") return {u"request_id", u"upload_url", u"upload_token"};
    return {};
}

}  // namespace

std::expected<SignalingMessage, QString> decodeSignalingFrame(const QString& frame) {
    const auto failure = [&] { return std::unexpected(safeSignalingParseFailureDiagnostic(frame)); };
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(frame.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return failure();
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(u"type");
    const QJsonValue payload = object.value(u"payload");
    if (!type.isString() && !type.isNull() && !type.isUndefined()) return failure();
    if (!payload.isObject() && !payload.isNull() && !payload.isUndefined()) return failure();
    // A null or absent payload becomes an empty object here, so the field checks below pass and
    // the message simply carries no fields.
    const QJsonObject fields = payload.toObject();
    for (const QStringView key : textFieldsOf(type.toString())) {
        const QJsonValue value = fields.value(key);
        if (!value.isString() && !value.isNull() && !value.isUndefined()) return failure();
    }
    // An absent or null type is accepted and arrives as empty text, so code that dispatches on the
    // type has to expect that.
    return SignalingMessage{type.toString(), fields};
}

QString safeSignalingParseFailureDiagnostic(const std::optional<QString>& frame) {
    if (!frame) return QStringLiteral("Failed to parse signaling message");
    // Counts encoded bytes, not QString units: "é" has size 1 as a QString but counts as 2 here.
    return QStringLiteral("Failed to parse signaling message; bytes=%1").arg(frame->toUtf8().size());
}

std::optional<QString> nonBlankText(const QJsonObject& payload, QStringView key) {
    const QJsonValue value = payload.value(key);
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString().trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

std::optional<QString> acceptedSignalingRegistrationClientId(const QJsonObject& payload) {
    return nonBlankText(payload, u"client_id");
}

std::optional<QString> acceptedSignalingRegistrationDeviceId(const QJsonObject& payload) {
    return nonBlankText(payload, u"device_id");
}

void cacheBoundedSignalingMessage(QList<SignalingMessage>& cache, SignalingMessage message, qsizetype limit) {
    // Without this return, a limit of 0 or less would keep the loop below calling removeFirst on
    // an empty list.
    if (limit <= 0) return;
    while (cache.size() >= limit) cache.removeFirst();
    cache.append(std::move(message));
}

}  // namespace lumaris::app
