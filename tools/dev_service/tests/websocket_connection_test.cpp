/*
 * Speaks the WebSocket protocol byte by byte to a running service, to check how it ends
 * connections that break the framing rules or the size limit. Frames are built by hand, since a
 * proper client library would not send broken ones, and written behind a fixed handshake; the
 * received bytes are then split back into frames. Most checks look at the code in the service's
 * close frame, which is also the signal that an exchange is over. One test uses a real client
 * instead, to see the closing handshake through to its end.
 */
#include <QtEndian>

#include <gtest/gtest.h>

#include "loopback_service.hpp"
#include "signaling_client.hpp"

namespace lumaris::dev_service::testing {
namespace {

// Opcodes as they stand in the low four bits of a frame's first byte.
constexpr quint8 kText = 0x1;
constexpr quint8 kContinuation = 0x0;
constexpr quint8 kClose = 0x8;
constexpr quint8 kPing = 0x9;
constexpr quint8 kPong = 0xA;
constexpr qint64 kMiB = 1024 * 1024;

// A client frame as a client writes it; `declaredLength` may claim more than is sent.
QByteArray clientFrame(quint8 opcode, const QByteArray& payload, bool masked = true, bool fin = true,
                       qint64 declaredLength = -1) {
    // The announced length goes into the header only; the payload is written as given. That lets a
    // test claim 256 MiB and send a single byte.
    const quint64 length = declaredLength < 0 ? payload.size() : declaredLength;
    QByteArray frame;
    frame += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    // Lengths up to 125 fit into the second byte itself. 126 there means that a 16-bit length
    // follows and 127 a 64-bit one, both with the highest byte first: 300 is written as 126, 0x01,
    // 0x2C.
    if (length < 126) {
        frame += static_cast<char>(maskBit | length);
    } else if (length <= 0xFFFF) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
    }
    if (!masked) return frame + payload;
    const QByteArray key = "\x12\x34\x56\x78";
    frame += key;
    // Masking XORs each byte with the key byte at its position modulo four; applying it again
    // restores the payload.
    for (qsizetype i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

struct ServerFrame {
    quint8 opcode = 0;
    QByteArray payload;
};

// The frames the double sent after its handshake answer (server frames are never masked).
std::vector<ServerFrame> serverFrames(const QByteArray& received) {
    std::vector<ServerFrame> frames;
    // Frames begin after the blank line that ends the HTTP answer. Until that has arrived there
    // are none.
    qsizetype at = received.indexOf("\r\n\r\n");
    if (at < 0) return frames;
    at += 4;
    while (received.size() - at >= 2) {
        const auto opcode = static_cast<quint8>(received[at] & 0x0F);
        quint64 length = static_cast<quint8>(received[at + 1]) & 0x7F;
        at += 2;
        if (length == 126) {
            length = qFromBigEndian<quint16>(received.constData() + at);
            at += 2;
        } else if (length == 127) {
            length = qFromBigEndian<quint64>(received.constData() + at);
            at += 8;
        }
        // A payload that has not arrived in full ends the reading. The frames before it are
        // returned, and a later call with more bytes starts over from the beginning.
        if (static_cast<quint64>(received.size() - at) < length) break;
        frames.push_back({opcode, received.mid(at, static_cast<qsizetype>(length))});
        at += static_cast<qsizetype>(length);
    }
    return frames;
}

// The code of the close frame the double sent, 0 without one.
int closeCode(const std::vector<ServerFrame>& frames) {
    for (const ServerFrame& frame : frames) {
        // A close frame may carry no code at all; it is passed over and reads as 0, the same as no
        // close frame.
        if (frame.opcode == kClose && frame.payload.size() >= 2) return qFromBigEndian<quint16>(frame.payload.data());
    }
    return 0;
}

// Each test gets its own fixture and so its own service, while the cases inside one test share it
// over separate connections.
class WebSocketConnectionTest : public ::testing::Test {
protected:
    QString token() { return loopback_.call("POST", "/_dev/auth/sessions").value(u"access_token").toString(); }

    // Opens a signaling connection by hand, writes `frames` after the handshake and gathers what
    // the double sends until its close frame.
    std::vector<ServerFrame> speak(const QByteArray& frames) {
        const QByteArray handshake = "GET /ws?token=" + token().toLatin1() +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // The received bytes are parsed anew each time the condition is asked, and it holds once a
        // close code is there. A test's frames must therefore lead to a close with a code, or the
        // exchange has no such end.
        return serverFrames(
            loopback_
                .exchange(handshake + frames,
                          [](const QByteArray& received) { return closeCode(serverFrames(received)) != 0; })
                .received);
    }

    LoopbackService loopback_;
};

TEST_F(WebSocketConnectionTest, AnUnmaskedClientFrameClosesTheConnectionAsAProtocolError) {
    EXPECT_EQ(closeCode(speak(clientFrame(kText, R"({"type":"Ping","payload":null})", false))), 1002);
    // The service is asked directly, after the exchange, for the frames it recorded. The list is
    // empty, so the refused Ping was not taken as a message.
    EXPECT_TRUE(loopback_.service()
                    .handle({.method = "GET", .path = QStringLiteral("/_dev/signaling/frames")})
                    .body.contains(R"("frames":[])"));
}

TEST_F(WebSocketConnectionTest, OtherBrokenRulesCloseTheConnectionWithTheirCode) {
    struct Case {
        const char* name;
        QByteArray frames;
        int code;
    };
    // In the close cases the payload is the code in two bytes: 0x03ED is 1005, which must not
    // appear in a frame, and 0x0FA0 is 4000, which is sent back. In the text case 0xC3 opens a
    // two-byte character that 0x28 cannot continue.
    const Case cases[] = {
        {"a continuation that continues nothing", clientFrame(kContinuation, "{}"), 1002},
        {"a new message inside a message", clientFrame(kText, "{", true, false) + clientFrame(kText, "}"), 1002},
        {"text that is not UTF-8", clientFrame(kText, "\xc3\x28"), 1007},
        {"a close with half a code", clientFrame(kClose, "\x03"), 1002},
        {"a close with a reserved code", clientFrame(kClose, QByteArray("\x03\xed", 2)), 1002},
        {"a close with its own code", clientFrame(kClose, QByteArray("\x0f\xa0", 2)), 4000},
    };
    for (const Case& c : cases) EXPECT_EQ(closeCode(speak(c.frames)), c.code) << c.name;
}

TEST_F(WebSocketConnectionTest, AMessageOverOneMebibyteClosesTheConnectionAsTooBig) {
    struct Case {
        const char* name;
        QByteArray frames;
    };
    // Each half is 524,289 bytes and within the limit alone; together they make 1,048,578, two
    // bytes over.
    const QByteArray half(kMiB / 2 + 1, 'x');
    // The first case sends one byte of the 256 MiB, so the service has to refuse on the announced
    // length and cannot wait for the payload.
    const Case cases[] = {
        {"a frame that announces 256 MiB", clientFrame(kText, "{", true, true, 256 * kMiB)},
        {"a frame that announces 256 MiB and goes on sending",
         clientFrame(kText, QByteArray(4 * kMiB, 'x'), true, true, 256 * kMiB)},
        {"one frame one byte over", clientFrame(kText, QByteArray(kMiB + 1, 'x'))},
        {"two fragments over together", clientFrame(kText, half, true, false) + clientFrame(kContinuation, half)},
    };
    for (const Case& c : cases) EXPECT_EQ(closeCode(speak(c.frames)), 1009) << c.name;
}

// The closing handshake with a client that answers it ends the connection.
TEST_F(WebSocketConnectionTest, AClientSeesTheConnectionEndWithTheCloseCode) {
    SignalingClient client;
    ASSERT_TRUE(client.open(loopback_.port(), token()));
    client.socket().sendTextMessage(QString(kMiB + 1, u'x'));
    // The state becomes unconnected only once the connection has ended, so the close code is read
    // after that.
    EXPECT_TRUE(waitUntil([&] { return client.socket().state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(client.socket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// A ping between the fragments is answered at once and does not count towards the message.
TEST_F(WebSocketConnectionTest, AMessageOfExactlyOneMebibyteIsRead) {
    QByteArray ping = R"({"type":"Ping","payload":null,"pad":")";
    // Fills "pad" so that the whole text has exactly the allowed size; the 2 is for the closing
    // quote and brace.
    ping += QByteArray(kMiB - ping.size() - 2, 'x') + "\"}";
    ASSERT_EQ(ping.size(), kMiB);
    // The close at the end, 0x03E8 or 1000, gives speak its end. The ping stands between the two
    // halves, so its pong must come before the answer to the message.
    const auto frames = speak(clientFrame(kText, ping.first(kMiB / 2), true, false) + clientFrame(kPing, "beat") +
                              clientFrame(kContinuation, ping.sliced(kMiB / 2)) + clientFrame(kClose, "\x03\xe8"));
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].opcode, kPong);
    EXPECT_EQ(frames[0].payload, "beat");
    EXPECT_EQ(frames[1].opcode, kText);
    EXPECT_EQ(frames[1].payload, R"({"payload":null,"type":"Pong"})");
    EXPECT_EQ(closeCode(frames), 1000);
}

}  // namespace
}  // namespace lumaris::dev_service::testing
