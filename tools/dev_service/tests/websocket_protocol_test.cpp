/*
 * Checks the handshake and framing functions on plain byte arrays, without a socket or a running
 * service. Requests and frames are built by small helpers, and tables pair each broken input with
 * the status it must give. Reading is tested with masked client frames, writing with the exact
 * bytes of unmasked server frames.
 */
#include "websocket_protocol.hpp"

#include <gtest/gtest.h>

namespace lumaris::dev_service {
namespace {

// An empty `version` or `key` leaves that header out, so a table row can stand for a request
// without it.
HttpRequest opening(QByteArray method, QByteArray version, QByteArray key) {
    HttpRequest request{.method = std::move(method), .path = QStringLiteral("/ws")};
    request.headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"}};
    if (!version.isEmpty()) request.headers.append({"sec-websocket-version", version});
    if (!key.isEmpty()) request.headers.append({"sec-websocket-key", key});
    return request;
}

TEST(WebSocketProtocol, AnswersAValidOpeningWithTheAcceptKeyAndRefusesOthers) {
    // Key and accept value are the well-known sample pair from RFC 6455, so the expected answer
    // does not come from the code under test.
    const QByteArray answer = handshakeAnswer(opening("GET", "13", "dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_TRUE(answer.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    EXPECT_TRUE(answer.endsWith("\r\n\r\n"));

    struct Case {
        const char* name;
        HttpRequest request;
        int status;  // 0: accepted
    };
    // The last key differs from the valid one in a single character, '*', which is outside the
    // Base64 alphabet; its length is the same.
    const Case cases[] = {
        {"valid", opening("GET", "13", "dGhlIHNhbXBsZSBub25jZQ=="), 0},
        {"not GET", opening("POST", "13", "dGhlIHNhbXBsZSBub25jZQ=="), 405},
        {"old version", opening("GET", "8", "dGhlIHNhbXBsZSBub25jZQ=="), 426},
        {"no version", opening("GET", "", "dGhlIHNhbXBsZSBub25jZQ=="), 426},
        {"no key", opening("GET", "13", ""), 400},
        {"short key", opening("GET", "13", "c2hvcnQ="), 400},
        {"key not Base64", opening("GET", "13", "dGhlIHNhbXBsZSBub25j*Q=="), 400},
    };
    for (const Case& c : cases) {
        const auto refusal = handshakeRefusal(c.request);
        // No refusal is read as 0, the table's value for an accepted request.
        EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.name;
    }
}

// `header` with the MASK bit set, then a masking key and the masked payload.
QByteArray masked(QByteArray header, const QByteArray& payload) {
    // Only the mask bit changes. The length in `header` stays as the caller wrote it, so it can
    // announce 5 bytes while "hi" gives 2.
    header[1] = static_cast<char>(header[1] | 0x80);
    const QByteArray key = "\x01\x02\x03\x04";
    header += key;
    for (qsizetype i = 0; i < payload.size(); ++i) header += static_cast<char>(payload[i] ^ key[i % 4]);
    return header;
}

TEST(WebSocketProtocol, ReadsClientFramesOrSaysWhatIsWrong) {
    struct Case {
        const char* name;
        QByteArray bytes;
        FrameStatus status;
    };
    // Byte strings with a zero in them need an explicit size, as the plain conversion stops at the
    // first zero. The long ping has 126 bytes, over the 125 a control frame may carry, and must
    // count as a protocol error although it is also over the cap of 100.
    const Case cases[] = {
        {"masked text", masked("\x81\x02", "hi"), FrameStatus::Complete},
        {"one byte", "\x81", FrameStatus::Incomplete},
        {"key not all there", QByteArray("\x81\x82\x01\x02", 4), FrameStatus::Incomplete},
        {"payload not all there", masked("\x81\x05", "hi"), FrameStatus::Incomplete},
        {"16-bit length not all there", QByteArray("\x81\xfe\x01", 3), FrameStatus::Incomplete},
        {"unmasked", "\x81\x02hi", FrameStatus::ProtocolError},
        {"extension bit", masked("\xc1\x02", "hi"), FrameStatus::ProtocolError},
        {"unknown opcode", masked("\x83\x02", "hi"), FrameStatus::ProtocolError},
        {"fragmented ping", masked("\x09\x02", "hi"), FrameStatus::ProtocolError},
        {"long ping", masked(QByteArray("\x89\x7e\x00\x7e", 4), QByteArray(126, 'p')), FrameStatus::ProtocolError},
        {"16-bit length over the cap", QByteArray("\x81\xfe\x00\x65", 4), FrameStatus::TooLarge},
        {"64-bit length with the top bit", QByteArray("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10),
         FrameStatus::TooLarge},
    };
    // With a cap of 100, the length 0x0065, or 101, is one too many. That row holds neither key
    // nor payload, so the header alone must decide.
    for (const Case& c : cases) EXPECT_EQ(parseClientFrame(c.bytes, 100).status, c.status) << c.name;
}

TEST(WebSocketProtocol, UnmasksThePayloadAndTakesOnlyItsFrame) {
    const QByteArray payload(300, 'p');
    // Two frames back to back: a text fragment of 0x012C, or 300, bytes and an empty final
    // continuation that must stay unread.
    const QByteArray bytes = masked("\x01\x7e\x01\x2c", payload) + masked(QByteArray("\x80\x00", 2), "");
    const ClientFrame frame = parseClientFrame(bytes, 1000);
    ASSERT_EQ(frame.status, FrameStatus::Complete);
    EXPECT_FALSE(frame.final);
    EXPECT_EQ(frame.opcode, WebSocketOpcode::Text);
    EXPECT_EQ(frame.payload, payload);
    // Four header bytes with the 16-bit length, four key bytes and the payload, 308 in all; the
    // next frame starts there.
    EXPECT_EQ(frame.consumed, 4 + 4 + 300);
    // A control frame is not held to the data cap, which may be spent by the message so far.
    EXPECT_EQ(parseClientFrame(masked("\x89\x02", "hi"), 0).status, FrameStatus::Complete);
}

TEST(WebSocketProtocol, WritesServerFramesWithTheShortestLength) {
    // The three sizes take the three length forms: 2 fits the second byte, 126 is the first to
    // need 16 bits, and 65536 is one more than 16 bits can hold.
    EXPECT_EQ(serverFrame(WebSocketOpcode::Text, "hi"), QByteArray("\x81\x02hi"));
    EXPECT_EQ(serverFrame(WebSocketOpcode::Text, QByteArray(126, 'x')).first(4), QByteArray("\x81\x7e\x00\x7e", 4));
    EXPECT_EQ(serverFrame(WebSocketOpcode::Binary, QByteArray(65536, 'x')).first(10),
              QByteArray("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    // A close frame's payload is its code, highest byte first: 0x03F1 is 1009.
    EXPECT_EQ(serverCloseFrame(kCloseTooBig), QByteArray("\x88\x02\x03\xf1", 4));
}

}  // namespace
}  // namespace lumaris::dev_service
