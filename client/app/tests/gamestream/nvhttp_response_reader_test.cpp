/*
 * Feeds HTTP responses to the reader and checks the phase it ends in, plus the status and body of
 * finished ones. The table covers complete, partial, malformed and oversized responses.
 */
#include <gtest/gtest.h>

#include "gamestream/nvhttp_response_reader.hpp"

namespace lumaris::app {
namespace {

using ReaderPhase = NvHttpResponseReader::Phase;

struct ReaderCase {
    const char* name;
    QByteArray response;
    // The connection ends after the bytes.
    bool ends = false;
    // Has no default because each case must name the phase it expects. Status and body matter only
    // for Done.
    ReaderPhase phase;
    int status = 0;
    QByteArray body;
};

class NvHttpResponseReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Every case is fed one byte at a time as well as at once: a response split anywhere reads alike.
TEST_P(NvHttpResponseReaderTest, ReadsTheResponseHowEverItIsSplit) {
    const ReaderCase& c = GetParam();
    for (const bool bytewise : {false, true}) {
        // The limit is 64 bytes, so the cases with a length or body of 65 go just past it.
        NvHttpResponseReader reader(64);
        if (bytewise) {
            for (const char byte : c.response) reader.feed(QByteArray(1, byte));
        } else {
            reader.feed(c.response);
        }
        // Without a Content-Length, only the end of the connection completes the body. With one,
        // ending early is an error: 3 of 9 bytes are malformed, not a short body.
        if (c.ends) reader.finish();
        EXPECT_EQ(reader.phase(), c.phase) << (bytewise ? "byte by byte" : "at once");
        // An unfinished or refused response has no status or body worth comparing.
        if (c.phase != ReaderPhase::Done) continue;
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_EQ(reader.body(), c.body);
    }
}

// A stated length ends the body: with 5, "<a/>!" is taken and "trailing" is left out. A length of
// 65 is refused from the head alone, before a body byte arrives. Chunked, repeated and negative
// lengths are malformed rather than guessed at.
INSTANTIATE_TEST_SUITE_P(
    Responses, NvHttpResponseReaderTest,
    ::testing::Values(
        ReaderCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<a/>!trailing", false, ReaderPhase::Done,
                   200, "<a/>!"},
        ReaderCase{"UntilTheEnd", "HTTP/1.0 404 Not Found\r\nX: y\r\n\r\n<root/>", true, ReaderPhase::Done, 404, "<root/>"},
        ReaderCase{"NoReason", "HTTP/1.1 503\r\ncontent-length: 0\r\n\r\n", false, ReaderPhase::Done, 503, ""},
        ReaderCase{"HeadStillArriving", "HTTP/1.1 200 OK\r\nContent-Len", false, ReaderPhase::Head},
        ReaderCase{"BodyStillArriving", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, ReaderPhase::Body},
        ReaderCase{"EndsBeforeTheLength", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, ReaderPhase::Malformed},
        ReaderCase{"EndsInTheHead", "HTTP/1.1 200 OK\r\n", true, ReaderPhase::Malformed},
        ReaderCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, ReaderPhase::Malformed},
        ReaderCase{"BadStatus", "HTTP/1.1 2x0 OK\r\n\r\n", false, ReaderPhase::Malformed},
        ReaderCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", false, ReaderPhase::Malformed},
        ReaderCase{"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
                   ReaderPhase::Malformed},
        ReaderCase{"SignedLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, ReaderPhase::Malformed},
        ReaderCase{"LengthOverTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, ReaderPhase::TooLarge},
        ReaderCase{"BodyOverTheLimit", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(65, 'x'), false, ReaderPhase::TooLarge},
        ReaderCase{"HeadOverTheLimit", "HTTP/1.1 200 OK\r\nX: " + QByteArray(64, 'x'), false, ReaderPhase::TooLarge}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaris::app
