/*
 * Checks how the reader turns bytes from a connection into one request. Bytes are fed in pieces of
 * any size, and the returned status says whether to feed more, use the request, or give up on it
 * as malformed or too large. Once a request is complete, bytes beyond its declared body are kept
 * for the caller to take.
 */
#include "http_request_reader.hpp"

#include <gtest/gtest.h>

namespace lumaris::dev_service {
namespace {

ParseStatus readWhole(const QByteArray& bytes) {
    HttpRequestReader reader;
    return reader.feed(bytes);
}

TEST(HttpRequestReader, ReadsRequestsOrSaysWhatIsWrong) {
    struct Case {
        const char* name;
        QByteArray bytes;
        ParseStatus status;
    };
    // The size limits are judged before the data is in: a declared body at the cap is merely
    // unfinished, while one byte more is refused from the head alone. The endless header has no
    // closing blank line, so it must be refused by its length. A chunked body is refused although
    // it is complete.
    const Case cases[] = {
        {"no body", "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::Complete},
        {"headers not finished", "GET /api/config HTTP/1.1\r\nHost: x\r\n", ParseStatus::Incomplete},
        {"body not finished", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", ParseStatus::Incomplete},
        {"no version", "GET /a\r\n\r\n", ParseStatus::Malformed},
        {"relative target", "GET a HTTP/1.1\r\n\r\n", ParseStatus::Malformed},
        {"header without colon", "GET /a HTTP/1.1\r\nBroken\r\n\r\n", ParseStatus::Malformed},
        {"negative length", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::Malformed},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ParseStatus::Malformed},
        {"body at the cap", "POST /a HTTP/1.1\r\nContent-Length: " + QByteArray::number(kMaxBodyBytes) + "\r\n\r\n",
         ParseStatus::Incomplete},
        {"body over the cap",
         "POST /a HTTP/1.1\r\nContent-Length: " + QByteArray::number(kMaxBodyBytes + 1) + "\r\n\r\n",
         ParseStatus::TooLarge},
        {"huge body", "POST /a HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", ParseStatus::TooLarge},
        {"endless headers", "GET /a HTTP/1.1\r\nX: " + QByteArray(kMaxHeaderBytes, 'a'), ParseStatus::TooLarge},
    };
    for (const Case& c : cases) EXPECT_EQ(readWhole(c.bytes), c.status) << c.name;
}

TEST(HttpRequestReader, KeepsMethodDecodedPathQueryHeadersAndExactlyTheBody) {
    // The body `{"pin":"1"}` is exactly 11 bytes, so the second request that follows directly must
    // not end up in it.
    const QByteArray bytes =
        "POST /api/devices/a%20b/pin?token=t%3D1&x=2 HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 11\r\n\r\n{\"pin\":\"1\"}GET /next HTTP/1.1\r\n\r\n";
    HttpRequestReader reader;
    ASSERT_EQ(reader.feed(bytes), ParseStatus::Complete);
    const HttpRequest& request = reader.request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, QStringLiteral("/api/devices/a b/pin"));
    EXPECT_EQ(request.rawPath, "/api/devices/a%20b/pin");
    HttpRequestReader encodedSlash;
    encodedSlash.feed("GET /api/devices/a%2Fb HTTP/1.1\r\n\r\n");
    // The raw path keeps `%2F`, which tells a slash within an id from a separator.
    EXPECT_EQ(encodedSlash.request().rawPath, "/api/devices/a%2Fb");
    // The query is split before decoding, so the `=` encoded as `%3D` stays part of the value.
    EXPECT_EQ(request.query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), QStringLiteral("t=1"));
    // Header names match whatever their case: it was sent as `Content-Type`.
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body, "{\"pin\":\"1\"}");
    EXPECT_EQ(reader.takeRemainder(), "GET /next HTTP/1.1\r\n\r\n");
}

// The end of the head split across reads in every way is still found.
TEST(HttpRequestReader, ReadsARequestThatArrivesAByteAtATime) {
    const QByteArray bytes = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcextra";
    HttpRequestReader reader;
    qsizetype fed = 0;
    while (fed < bytes.size() && reader.feed(bytes.sliced(fed, 1)) == ParseStatus::Incomplete) ++fed;
    // The loop does not count the byte that completes the request. The head is 39 bytes and `abc`
    // takes 39 to 41, so `fed` stops at 41, one before `extra`.
    EXPECT_EQ(fed, bytes.indexOf("extra") - 1);
    EXPECT_EQ(reader.request().body, "abc");
    EXPECT_EQ(reader.request().path, QStringLiteral("/a"));
}

}  // namespace
}  // namespace lumaris::dev_service
