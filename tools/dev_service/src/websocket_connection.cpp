/*
 * Runs one WebSocket connection on a socket it takes over. Incoming bytes gather in a buffer;
 * read() cuts them into frames, handle() acts on each, and finishMessage() emits a completed text
 * message. The closing state governs all of them: once a close frame is sent, no more text goes
 * out and arriving messages are dropped. A single-shot timer, started with that frame, cuts a
 * client that does not finish the close.
 */
#include "websocket_connection.hpp"

#include <QStringDecoder>
#include <QTcpSocket>
#include <QtEndian>

namespace lumaris::dev_service {
namespace {

constexpr std::chrono::seconds kCloseDeadline{5};

// The code to answer a client's close frame with: its own when it is one a peer may send.
quint16 closeAnswer(const QByteArray& payload) {
    if (payload.isEmpty()) return kCloseNormal;
    if (payload.size() < 2) return kCloseProtocolError;
    // The first two bytes are the code; a reason after them is ignored. 1001 is echoed, while
    // 1005, which may not appear in a frame, and 2500, outside the ranges, are answered with 1002.
    const auto code = qFromBigEndian<quint16>(payload.constData());
    const bool sendable = (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) ||
                          (code >= 3000 && code <= 4999);
    return sendable ? code : kCloseProtocolError;
}

}  // namespace

WebSocketConnection::WebSocketConnection(QTcpSocket* socket, const HttpRequest& request, QByteArray pending)
    : socket_(socket), buffer_(std::move(pending)) {
    socket_->setParent(this);
    closeDeadline_.setSingleShot(true);
    connect(&closeDeadline_, &QTimer::timeout, socket_, &QTcpSocket::abort);
    connect(socket_, &QTcpSocket::readyRead, this, &WebSocketConnection::read);
    connect(socket_, &QTcpSocket::disconnected, this, &WebSocketConnection::disconnected);
    socket_->write(handshakeAnswer(request));
    // What arrived with the request is read once the owner has connected to the signals.
    QMetaObject::invokeMethod(this, &WebSocketConnection::read, Qt::QueuedConnection);
}

void WebSocketConnection::sendText(const QString& text) {
    if (closing_ == Closing::No) socket_->write(serverFrame(WebSocketOpcode::Text, text.toUtf8()));
}

void WebSocketConnection::abort() {
    socket_->abort();
}

void WebSocketConnection::read() {
    buffer_ += socket_->readAll();
    qsizetype offset = 0;
    // The state is tested for each frame, because handling one can disconnect the socket and a
    // receiver of textReceived can abort it.
    while (closing_ != Closing::Draining && socket_->state() == QAbstractSocket::ConnectedState) {
        const ClientFrame frame =
            parseClientFrame(QByteArrayView(buffer_).sliced(offset), kMaxMessageBytes - message_.size());
        if (frame.status == FrameStatus::Incomplete) break;
        if (frame.status != FrameStatus::Complete) {
            // After a bad header the start of the next frame is unknown, so the rest is discarded
            // instead of parsed.
            close(frame.status == FrameStatus::TooLarge ? kCloseTooBig : kCloseProtocolError, Closing::Draining);
            break;
        }
        offset += frame.consumed;
        handle(frame);
    }
    if (closing_ == Closing::Draining) {
        buffer_.clear();
    } else {
        // Keeps the incomplete frame at the end for the next read and removes the handled ones in
        // one go.
        buffer_.remove(0, offset);
    }
}

void WebSocketConnection::handle(const ClientFrame& frame) {
    if (closing_ != Closing::No) {
        // Only the client's answer to the close frame matters now.
        if (frame.opcode == WebSocketOpcode::Close) socket_->disconnectFromHost();
        return;
    }
    switch (frame.opcode) {
        case WebSocketOpcode::Ping:
            socket_->write(serverFrame(WebSocketOpcode::Pong, frame.payload));
            return;
        case WebSocketOpcode::Pong:
            return;
        case WebSocketOpcode::Close:
            close(closeAnswer(frame.payload));
            // Qt writes out pending data before it disconnects, so the close frame queued just
            // above still leaves.
            socket_->disconnectFromHost();
            return;
        case WebSocketOpcode::Text:
        case WebSocketOpcode::Binary:
            // A new data frame may not begin inside a fragmented message. Control frames may come
            // between fragments, as they leave the assembly untouched.
            if (messageOpcode_) {
                close(kCloseProtocolError);
                return;
            }
            messageOpcode_ = frame.opcode;
            message_ = frame.payload;
            break;
        case WebSocketOpcode::Continuation:
            if (!messageOpcode_) {
                close(kCloseProtocolError);
                return;
            }
            message_ += frame.payload;
            break;
    }
    if (frame.final) finishMessage();
}

void WebSocketConnection::finishMessage() {
    const bool text = messageOpcode_ == WebSocketOpcode::Text;
    // The assembly state is emptied before the signal is emitted, so the next message starts
    // afresh whatever the receiver does.
    const QByteArray message = std::exchange(message_, {});
    messageOpcode_.reset();
    if (!text) return;
    // Stateless makes a sequence cut off at the end an error, and ConvertInitialBom keeps a
    // leading BOM as a character.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // Decoding happens on conversion to QString, so hasError() means something only after this
    // line.
    const QString decoded = decoder.decode(message);
    if (decoder.hasError()) {
        close(kCloseInvalidText);
        return;
    }
    Q_EMIT textReceived(decoded);
}

void WebSocketConnection::close(quint16 code, Closing next) {
    // Only the first call writes a close frame and starts the deadline; a later one can at most
    // move the state on to Draining.
    if (closing_ == Closing::No) {
        message_.clear();
        messageOpcode_.reset();
        socket_->write(serverCloseFrame(code));
        closeDeadline_.start(kCloseDeadline);
        closing_ = next;
    } else if (next == Closing::Draining) {
        closing_ = next;
    }
}

}  // namespace lumaris::dev_service
