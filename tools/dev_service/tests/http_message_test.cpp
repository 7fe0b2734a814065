#include "http_message.hpp"

#include <gtest/gtest.h>

namespace lumaris::dev_service {
namespace {

TEST(HttpMessage, ParsesRequestsOrSaysWhatIsWrong) {
    struct Case {
        const char* name;
        QByteArray bytes;
        ParseStatus status;
    };
    const Case cases[] = {
        {"no body", "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::Complete},
        {"headers not finished", "GET /api/config HTTP/1.1\r\nHost: x\r\n", ParseStatus::Incomplete},
        {"body not finished", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", ParseStatus::Incomplete},
        {"no version", "GET /a\r\n\r\n", ParseStatus::Malformed},
        {"relative target", "GET a HTTP/1.1\r\n\r\n", ParseStatus::Malformed},
        {"header without colon", "GET /a HTTP/1.1\r\nBroken\r\n\r\n", ParseStatus::Malformed},
        {"negative length", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::Malformed},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ParseStatus::Malformed},
        {"huge body", "POST /a HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", ParseStatus::TooLarge},
        {"endless headers", "GET /a HTTP/1.1\r\nX: " + QByteArray(kMaxHeaderBytes, 'a'), ParseStatus::TooLarge},
    };
    for (const Case& c : cases) EXPECT_EQ(parseHttpRequest(c.bytes).status, c.status) << c.name;
}

TEST(HttpMessage, KeepsMethodDecodedPathQueryHeadersAndExactlyTheBody) {
    const QByteArray bytes =
        "POST /api/devices/a%20b/pin?token=t%3D1&x=2 HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 11\r\n\r\n{\"pin\":\"1\"}GET /next HTTP/1.1\r\n\r\n";
    const ParsedRequest parsed = parseHttpRequest(bytes);
    ASSERT_EQ(parsed.status, ParseStatus::Complete);
    EXPECT_EQ(parsed.request.method, "POST");
    EXPECT_EQ(parsed.request.path, QStringLiteral("/api/devices/a b/pin"));
    EXPECT_EQ(parsed.request.rawPath, "/api/devices/a%20b/pin");
    EXPECT_EQ(parseHttpRequest("GET /api/devices/a%2Fb HTTP/1.1\r\n\r\n").request.rawPath, "/api/devices/a%2Fb");
    EXPECT_EQ(parsed.request.query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), QStringLiteral("t=1"));
    EXPECT_EQ(parsed.request.header("content-type"), "application/json");
    EXPECT_EQ(parsed.request.body, "{\"pin\":\"1\"}");
    EXPECT_EQ(parsed.consumed, bytes.indexOf("GET /next"));
}

TEST(HttpMessage, ResponsesCloseTheConnection) {
    EXPECT_EQ(serializeHttpResponse({.status = 404, .body = "{}"}),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
}

}  // namespace
}  // namespace lumaris::dev_service
