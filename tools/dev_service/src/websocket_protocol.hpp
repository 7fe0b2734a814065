#pragma once

#include <QByteArray>

#include <optional>

#include "http_message.hpp"

// The server's side of the WebSocket protocol as pure functions: the opening handshake and the
// frame layout (FIN, RSV1-3 and the opcode; the MASK bit and a 7-bit length, extended to 16 or
// 64 bits big-endian by 126 and 127; a 4-byte masking key when masked; the payload).
namespace lumaris::dev_service {

enum class WebSocketOpcode : quint8 {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

inline constexpr quint16 kCloseNormal = 1000;
inline constexpr quint16 kCloseProtocolError = 1002;
inline constexpr quint16 kCloseInvalidText = 1007;
inline constexpr quint16 kCloseTooBig = 1009;

enum class FrameStatus { Incomplete, Complete, ProtocolError, TooLarge };

struct ClientFrame {
    FrameStatus status = FrameStatus::Incomplete;
    bool final = false;
    WebSocketOpcode opcode = WebSocketOpcode::Continuation;
    QByteArray payload;  // unmasked
    qsizetype consumed = 0;
};

// Reads the frame at the start of `buffer` as a client must send it: masked, without extension
// bits, with a known opcode, and control frames final and at most 125 bytes. A data frame longer
// than `maxDataPayload` is refused from its header, before its payload arrives.
ClientFrame parseClientFrame(QByteArrayView buffer, qsizetype maxDataPayload);

// A final, unmasked frame, as a server sends it.
QByteArray serverFrame(WebSocketOpcode opcode, QByteArrayView payload);
QByteArray serverCloseFrame(quint16 code);

// The refusal of a request that is not a WebSocket opening this server speaks; nothing when it is.
std::optional<HttpResponse> handshakeRefusal(const HttpRequest& request);
// The "101 Switching Protocols" answer to a valid opening.
QByteArray handshakeAnswer(const HttpRequest& request);

}  // namespace lumaris::dev_service
