#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <expected>
#include <optional>

namespace lumaris::app {

// One message as the signaling client received it: its `type` and its payload (an object, or
// empty when the message had none).
struct SignalingMessage {
    QString type;
    QJsonObject payload;

    bool operator==(const SignalingMessage&) const = default;
};

// Decodes one text frame: a JSON object whose `type` is text (or absent), whose `payload` is an
// object (or null or absent), and whose text fields that the client reads (of `Error` and
// `RequestLogs`) are text when present. A failure gives the text to log, which never holds the frame.
std::expected<SignalingMessage, QString> decodeSignalingFrame(const QString& frame);

// What is logged for a frame that could not be decoded: its length in UTF-8 bytes, or that it was
// not text at all (nothing for a binary frame).
QString safeSignalingParseFailureDiagnostic(const std::optional<QString>& frame);

// The text at `key` when it is text that is not blank, trimmed.
std::optional<QString> nonBlankText(const QJsonObject& payload, QStringView key);

// `client_id` and `device_id` of a `Registered` payload.
std::optional<QString> acceptedSignalingRegistrationClientId(const QJsonObject& payload);
std::optional<QString> acceptedSignalingRegistrationDeviceId(const QJsonObject& payload);

// Keeps the newest `limit` messages in arrival order (nothing at all for a limit of 0 or less).
void cacheBoundedSignalingMessage(QList<SignalingMessage>& cache, SignalingMessage message, qsizetype limit);

}  // namespace lumaris::app
