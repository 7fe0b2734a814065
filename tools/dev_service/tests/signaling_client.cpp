/*
 * Keeps every text message from the moment the socket opens, and answers waits by searching that
 * list, so a message that came before anyone waited for it is still found.
 */
#include "signaling_client.hpp"

#include <QJsonDocument>
#include <QUrl>

#include "loopback_service.hpp"

namespace lumaris::dev_service::testing {

bool SignalingClient::open(quint16 port, const QString& accessToken) {
    // Connected before the socket opens so that no early message is lost. Call open once per
    // client: a second call would add a second handler and store each message twice.
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                     [this](const QString& text) { received_ << text; });
    socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?token=%2").arg(port).arg(accessToken)));
    return waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; });
}

void SignalingClient::send(const QString& type, const QJsonObject& payload) {
    socket_.sendTextMessage(QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}})
            .toJson(QJsonDocument::Compact)));
}

std::optional<QJsonObject> SignalingClient::waitFor(const QString& type) {
    std::optional<QJsonObject> payload;
    waitUntil([&] {
        // Nothing is removed, so a repeated wait for one type returns the same first message.
        for (const QString& text : received_) {
            const QJsonObject envelope = QJsonDocument::fromJson(text.toUtf8()).object();
            if (envelope.value(u"type").toString() != type) continue;
            payload = envelope.value(u"payload").toObject();
            return true;
        }
        return false;
    });
    return payload;
}

}  // namespace lumaris::dev_service::testing
