/*
 * Opens a WebSocket and folds its connected, error and disconnected signals into one shared
 * outcome. A failure carries the socket's error text and, if that text tells of a refused upgrade,
 * the HTTP status read from it.
 */
#include "signaling/signaling_socket_open.hpp"

#include <QRegularExpression>
#include <QWebSocket>

namespace lumaris::app {

SocketOpening openSignalingSocket(QWebSocket& socket, const QNetworkRequest& request) {
    auto opening = std::make_shared<AsyncResult<SocketOpenOutcome>>();
    const auto fail = [opening, &socket] {
        const QString error = socket.errorString();
        opening->settle(std::unexpected(SocketOpenFailure{error, failedUpgradeStatus(error)}));
    };
    // The handlers are connected before open is called, so that no early signal is missed. The
    // socket is their context object, so they end with it and do not use a dangling reference.
    QObject::connect(&socket, &QWebSocket::connected, &socket, [opening] { opening->settle({}); });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &socket, fail);
    // Over TLS the socket tells that it ended before it tells why: the reason settles first.
    QObject::connect(&socket, &QWebSocket::disconnected, &socket,
                     [&socket, fail] { QMetaObject::invokeMethod(&socket, fail, Qt::QueuedConnection); });
    socket.open(request);
    return opening;
}

std::optional<int> failedUpgradeStatus(const QString& socketError) {
    // The closing space is part of the match: "code: 401 " gives 401, while "code: 4010 " gives
    // nothing.
    static const QRegularExpression handshakeStatus(
        QStringLiteral(R"(^QWebSocketPrivate::processHandshake: Unhandled http status code: ([1-5][0-9]{2}) )"));
    const QRegularExpressionMatch match = handshakeStatus.match(socketError);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toInt();
}

}  // namespace lumaris::app
