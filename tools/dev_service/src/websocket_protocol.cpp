/*
 * Translates between bytes and WebSocket frames and handles the opening handshake, without keeping
 * state between calls. The caller first asks handshakeRefusal, and sends handshakeAnswer only if
 * nothing is refused. After that it parses client frames from its buffer, dropping the consumed
 * bytes of each complete one, and builds its own frames with serverFrame.
 */
#include "websocket_protocol.hpp"

#include <QCryptographicHash>
#include <QtEndian>

#include "router.hpp"

namespace lumaris::dev_service {
namespace {

constexpr qsizetype kMaxControlPayload = 125;

bool isKnownOpcode(quint8 opcode) {
    return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

bool isControl(WebSocketOpcode opcode) {
    return static_cast<quint8>(opcode) >= 0x8;
}

}  // namespace

ClientFrame parseClientFrame(QByteArrayView buffer, qsizetype maxDataPayload) {
    ClientFrame frame;
    // An early return leaves the status Incomplete and consumed at 0, so the caller keeps its
    // bytes and tries again when more have arrived.
    if (buffer.size() < 2) return frame;
    const auto first = static_cast<quint8>(buffer[0]);
    const auto second = static_cast<quint8>(buffer[1]);
    frame.final = (first & 0x80) != 0;
    const quint8 opcode = first & 0x0F;
    if ((first & 0x70) != 0 || !isKnownOpcode(opcode) || (second & 0x80) == 0) {
        frame.status = FrameStatus::ProtocolError;
        return frame;
    }
    frame.opcode = static_cast<WebSocketOpcode>(opcode);
    qsizetype at = 2;
    quint64 length = second & 0x7F;
    if (length == 126 || length == 127) {
        // 126 and 127 are markers, not lengths. The header 81 FE 01 00 is a final masked text
        // frame of 256 bytes, and takes 2 + 2 + 4 + 256 = 264 bytes in all.
        const qsizetype width = length == 126 ? 2 : 8;
        if (buffer.size() < at + width) return frame;
        length = width == 2 ? qFromBigEndian<quint16>(buffer.data() + at) : qFromBigEndian<quint64>(buffer.data() + at);
        at += width;
    }
    if (isControl(frame.opcode) && (!frame.final || length > kMaxControlPayload)) {
        frame.status = FrameStatus::ProtocolError;
        return frame;
    }
    // Compared as unsigned before the cast below, so a 64-bit length with its top bit set is
    // refused instead of turning negative.
    if (!isControl(frame.opcode) && length > static_cast<quint64>(maxDataPayload)) {
        frame.status = FrameStatus::TooLarge;
        return frame;
    }
    const auto payloadLength = static_cast<qsizetype>(length);
    if (buffer.size() < at + 4 + payloadLength) return frame;
    const QByteArrayView key = buffer.sliced(at, 4);
    at += 4;
    frame.payload = buffer.sliced(at, payloadLength).toByteArray();
    // Unmasks by XOR with the key, repeated every four bytes: payload byte 5 uses key byte 1.
    for (qsizetype i = 0; i < payloadLength; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    frame.consumed = at + payloadLength;
    frame.status = FrameStatus::Complete;
    return frame;
}

QByteArray serverFrame(WebSocketOpcode opcode, QByteArrayView payload) {
    QByteArray frame;
    frame += static_cast<char>(0x80 | static_cast<quint8>(opcode));
    const auto length = static_cast<quint64>(payload.size());
    // Uses the shortest length form, as the protocol requires: 125 fits in one byte, 200 becomes
    // 126 00 C8, and 70000 takes 127 and eight bytes.
    if (length < 126) {
        frame += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        frame += static_cast<char>(126);
        char extended[2];
        qToBigEndian<quint16>(static_cast<quint16>(length), extended);
        frame.append(extended, sizeof extended);
    } else {
        frame += static_cast<char>(127);
        char extended[8];
        qToBigEndian<quint64>(length, extended);
        frame.append(extended, sizeof extended);
    }
    frame.append(payload);
    return frame;
}

QByteArray serverCloseFrame(quint16 code) {
    char payload[2];
    // Code 1000 becomes the payload 03 E8, which gives the frame 88 02 03 E8.
    qToBigEndian<quint16>(code, payload);
    return serverFrame(WebSocketOpcode::Close, QByteArrayView(payload, 2));
}

std::optional<HttpResponse> handshakeRefusal(const HttpRequest& request) {
    if (request.method != "GET") return errorResponse(405, QStringLiteral("Method not allowed"));
    if (request.header("sec-websocket-version") != "13") {
        HttpResponse refusal = errorResponse(426, QStringLiteral("WebSocket version 13 is required"));
        // Tells the client which version to retry with.
        refusal.headers.append({QByteArrayLiteral("Sec-WebSocket-Version"), QByteArrayLiteral("13")});
        return refusal;
    }
    const auto key =
        QByteArray::fromBase64Encoding(request.header("sec-websocket-key"), QByteArray::AbortOnBase64DecodingErrors);
    // The key must be strict base64 of exactly 16 bytes, which is 24 characters with padding.
    if (!key || key.decoded.size() != 16) {
        return errorResponse(400, QStringLiteral("Invalid Sec-WebSocket-Key"));
    }
    return std::nullopt;
}

QByteArray handshakeAnswer(const HttpRequest& request) {
    static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // Hashes the key's base64 text as received, not its decoded bytes; the client computes the
    // same to check the answer.
    const QByteArray accept =
        QCryptographicHash::hash(request.header("sec-websocket-key") + kGuid, QCryptographicHash::Sha1).toBase64();
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

}  // namespace lumaris::dev_service
