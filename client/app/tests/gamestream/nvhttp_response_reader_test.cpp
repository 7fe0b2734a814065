#include <gtest/gtest.h>

#include "gamestream/nvhttp_response_reader.hpp"

namespace lumaris::app {
namespace {

using Phase = NvHttpResponseReader::Phase;

struct ReaderCase {
    const char* name;
    QByteArray response;
    // The connection ends after the bytes.
    bool ends = false;
    Phase phase;
    int status = 0;
    QByteArray body;
};

class NvHttpResponseReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Every case is fed one byte at a time as well as at once: a response split anywhere reads alike.
TEST_P(NvHttpResponseReaderTest, ReadsTheResponseHowEverItIsSplit) {
    const ReaderCase& c = GetParam();
    for (const bool bytewise : {false, true}) {
        NvHttpResponseReader reader(64);
        if (bytewise) {
            for (const char byte : c.response) reader.feed(QByteArray(1, byte));
        } else {
            reader.feed(c.response);
        }
        if (c.ends) reader.finish();
        EXPECT_EQ(reader.phase(), c.phase) << (bytewise ? "byte by byte" : "at once");
        if (c.phase != Phase::Done) continue;
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_EQ(reader.body(), c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Responses, NvHttpResponseReaderTest,
    ::testing::Values(
        ReaderCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<a/>!trailing", false, Phase::Done,
                   200, "<a/>!"},
        ReaderCase{"UntilTheEnd", "HTTP/1.0 404 Not Found\r\nX: y\r\n\r\n<root/>", true, Phase::Done, 404, "<root/>"},
        ReaderCase{"NoReason", "HTTP/1.1 503\r\ncontent-length: 0\r\n\r\n", false, Phase::Done, 503, ""},
        ReaderCase{"HeadStillArriving", "HTTP/1.1 200 OK\r\nContent-Len", false, Phase::Head},
        ReaderCase{"BodyStillArriving", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, Phase::Body},
        ReaderCase{"EndsBeforeTheLength", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, Phase::Malformed},
        ReaderCase{"EndsInTheHead", "HTTP/1.1 200 OK\r\n", true, Phase::Malformed},
        ReaderCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, Phase::Malformed},
        ReaderCase{"BadStatus", "HTTP/1.1 2x0 OK\r\n\r\n", false, Phase::Malformed},
        ReaderCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", false, Phase::Malformed},
        ReaderCase{"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
                   Phase::Malformed},
        ReaderCase{"SignedLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, Phase::Malformed},
        ReaderCase{"LengthOverTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, Phase::TooLarge},
        ReaderCase{"BodyOverTheLimit", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(65, 'x'), false, Phase::TooLarge},
        ReaderCase{"HeadOverTheLimit", "HTTP/1.1 200 OK\r\nX: " + QByteArray(64, 'x'), false, Phase::TooLarge}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaris::app
