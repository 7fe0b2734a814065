#pragma once

#include <QObject>
#include <QTimer>

#include <optional>

#include "http_message.hpp"
#include "websocket_protocol.hpp"

class QTcpSocket;

namespace lumaris::dev_service {

// The server side of one WebSocket connection, over a plain or a TLS socket, from its opening
// handshake on: reads client frames as they arrive, assembles messages of at most 1 MiB, answers
// pings and the closing handshake, and closes with the standard code on a protocol error (an
// unmasked frame among them), a message too big or text that is not UTF-8. Binary messages are
// read and dropped. Lives on the thread of its socket.
//
// Closing on a client that is still sending would reset the connection and lose the close frame,
// so after sending one it waits, within a bound, for the client's close frame or for the client
// to end the connection, dropping what else arrives.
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
    enum class Closing {
        No,
        AwaitingAnswer,  // a close frame was sent; the client's is awaited
        Draining,        // a close frame was sent on a stream that can no longer be framed
    };

    void read();
    void handle(const ClientFrame& frame);
    void finishMessage();
    void close(quint16 code, Closing next = Closing::AwaitingAnswer);

    QTcpSocket* socket_;  // a child
    QByteArray buffer_;
    QByteArray message_;
    std::optional<WebSocketOpcode> messageOpcode_;  // while a message is being assembled
    Closing closing_ = Closing::No;
    // A client that does not end the connection once a close frame was sent is cut.
    QTimer closeDeadline_;
};

}  // namespace lumaris::dev_service
