#pragma once

#include <QObject>
#include <QTimer>

#include "http_message.hpp"
#include "websocket_protocol.hpp"

class QTcpSocket;

namespace lumaris::dev_service {

// The server side of one WebSocket connection, over a plain or a TLS socket, from its opening
// handshake on: reads client frames as they arrive, assembles messages of at most 1 MiB, answers
// pings and the closing handshake, and closes with the standard code on a protocol error (an
// unmasked frame among them), a message too big or text that is not UTF-8. Binary messages are
// read and dropped. Lives on the thread of its socket.
class WebSocketConnection final : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxMessageBytes = 1024 * 1024;

    // Takes `socket` over and answers the opening `request` (checked with handshakeRefusal);
    // `pending` holds what the client sent after the request.
    WebSocketConnection(QTcpSocket* socket, const HttpRequest& request, QByteArray pending);

    void sendText(const QString& text);
    // Cuts the connection without a closing handshake.
    void abort();

Q_SIGNALS:
    void textReceived(const QString& text);
    // The connection has ended, however it ended; emitted once.
    void disconnected();

private:
    void read();
    void handle(const ClientFrame& frame);
    void finishMessage();
    void close(quint16 code);

    QTcpSocket* socket_;  // a child
    QByteArray buffer_;
    QByteArray message_;
    std::optional<WebSocketOpcode> messageOpcode_;  // while a message is being assembled
    bool closing_ = false;
    // A client that does not end the connection after the closing handshake is cut.
    QTimer closeDeadline_;
};

}  // namespace lumaris::dev_service
