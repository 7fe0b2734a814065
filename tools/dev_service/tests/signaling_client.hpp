#pragma once

#include <QJsonObject>
#include <QStringList>
#include <QWebSocket>

#include <optional>

namespace lumaris::dev_service::testing {

// A signaling client over a real WebSocket, as the application's: sends envelopes and keeps what
// it receives.
class SignalingClient {
public:
    // Connects to the double on `port` with `accessToken`; false when it did not open in time.
    bool open(quint16 port, const QString& accessToken);
    void send(const QString& type, const QJsonObject& payload);
    // The payload of the first received message of `type`, waiting for it within a bound.
    std::optional<QJsonObject> waitFor(const QString& type);

    QWebSocket& socket() { return socket_; }

private:
    QWebSocket socket_;
    QStringList received_;
};

}  // namespace lumaris::dev_service::testing
