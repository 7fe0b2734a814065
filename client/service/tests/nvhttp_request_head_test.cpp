/*
 * Runs literal request heads through the parser, and scripted in-memory streams through the
 * coroutine reader. Each head in the table is paired with the error kind it must give, or with
 * none when it is accepted. The reader collects bytes up to the blank line, the size limit or an
 * orderly end of the stream, and leaves the judgement of those bytes to the parser. An unfinished
 * head can therefore be a successful read and still be refused when parsed.
 */
#include "gamestream_host_runtime/nvhttp_request_head.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <optional>
#include <string>

#include "gamestream_host_runtime/nvhttp_request_reader.hpp"
#include "support/chunked_stream.hpp"

namespace lumaris::service {
namespace {

using ProtocolKind = PortableGameStreamProtocolError::Kind;

// Each header passed in must bring its own line end, since only the request line's end and the
// closing blank line are added here. An empty string gives a head without a Host.
std::string head_get(const std::string& target, const std::string& headers = "Host: h\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// A request whose request line is `length` bytes long; its query value is too long for the
// query bounds, so a line within its own bound is still Malformed.
std::string request_line_of(std::size_t length) {
    // The fixed part is 27 bytes, so a length of 4096 leaves 4069 filler bytes. The line end is
    // not counted, and a length below 27 would wrap the unsigned subtraction.
    const std::string fixed = "GET /serverinfo?a= HTTP/1.1";
    return head_get("/serverinfo?a=" + std::string(length - fixed.size(), 'v'));
}

struct HeadCase {
    const char* name;
    std::string head;
    std::optional<ProtocolKind> error;  // none: served
};

// GoogleTest finds this overload through the namespace of its argument; without it a failing case
// would be shown as raw bytes.
void PrintTo(const HeadCase& head_case, std::ostream* out) {
    *out << head_case.name;
}

// Entries with two faults pin the order of the checks: an overlong line with HEAD is TooLarge, not
// UnsupportedMethod, and an unknown path without a Host is Malformed, not UnsupportedEndpoint. Two
// spaces before a path give another kind than two spaces before the version, which leave an empty
// target. The header value with a control byte is split into two literals because a hex escape
// swallows every hex digit after it, so a following b would become part of the escape.
const HeadCase kHeadCases[] = {
    {"one_host_header", head_get("/serverinfo"), {}},
    {"headers_are_case_insensitive_and_others_ignored",
     head_get("/serverinfo", "hOsT: h\r\nUser-Agent: x\r\nAccept: */*\r\n"),
     {}},
    {"host_value_with_tab_and_utf8", head_get("/serverinfo", "Host:\th\xc3\xa9 \r\n"), {}},
    {"no_host", head_get("/serverinfo", "Accept: */*\r\n"), ProtocolKind::Malformed},
    {"two_hosts", head_get("/serverinfo", "Host: a\r\nHost: b\r\n"), ProtocolKind::Malformed},
    {"blank_host", head_get("/serverinfo", "Host:  \t\r\n"), ProtocolKind::Malformed},
    {"content_length_even_zero", head_get("/serverinfo", "Host: h\r\nContent-Length: 0\r\n"), ProtocolKind::Malformed},
    {"transfer_encoding", head_get("/serverinfo", "Host: h\r\ntransfer-encoding: chunked\r\n"),
     ProtocolKind::Malformed},
    {"folded_header", head_get("/serverinfo", "Host: h\r\n x\r\n"), ProtocolKind::Malformed},
    {"header_without_colon", head_get("/serverinfo", "Host: h\r\nnocolon\r\n"), ProtocolKind::Malformed},
    {"header_with_empty_name", head_get("/serverinfo", "Host: h\r\n: v\r\n"), ProtocolKind::Malformed},
    {"header_name_with_space", head_get("/serverinfo", "Host: h\r\nX Y: v\r\n"), ProtocolKind::Malformed},
    {"header_value_with_control",
     head_get("/serverinfo",
              "Host: h\r\nX: a\x01"
              "b\r\n"),
     ProtocolKind::Malformed},
    {"header_value_with_delete", head_get("/serverinfo", "Host: h\r\nX: a\x7f\r\n"), ProtocolKind::Malformed},
    {"bytes_after_the_blank_line", head_get("/serverinfo") + "x", ProtocolKind::Malformed},
    {"second_request_after_the_first", head_get("/serverinfo") + head_get("/serverinfo"), ProtocolKind::Malformed},
    {"no_blank_line", "GET /serverinfo HTTP/1.1\r\nHost: h\r\n", ProtocolKind::Malformed},
    {"too_short", "\r\n\r", ProtocolKind::Malformed},
    {"not_utf8", head_get("/serverinfo", "Host: \xff\r\n"), ProtocolKind::Malformed},
    {"head_method", "HEAD /serverinfo HTTP/1.1\r\nHost: h\r\n\r\n", ProtocolKind::UnsupportedMethod},
    {"lower_case_get", "get /serverinfo HTTP/1.1\r\nHost: h\r\n\r\n", ProtocolKind::UnsupportedMethod},
    {"http_1_0", "GET /serverinfo HTTP/1.0\r\nHost: h\r\n\r\n", ProtocolKind::UnsupportedMethod},
    {"two_spaces", "GET  /serverinfo HTTP/1.1\r\nHost: h\r\n\r\n", ProtocolKind::UnsupportedMethod},
    {"missing_version", "GET /serverinfo\r\nHost: h\r\n\r\n", ProtocolKind::UnsupportedMethod},
    {"empty_target_is_malformed", "GET  HTTP/1.1\r\nHost: h\r\n\r\n", ProtocolKind::Malformed},
    {"control_in_target", "GET /serverinfo?a=\x01 HTTP/1.1\r\nHost: h\r\n\r\n", ProtocolKind::Malformed},
    {"non_ascii_target", "GET /serverinfo?a=\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", ProtocolKind::Malformed},
    {"request_line_of_4096", request_line_of(4096), ProtocolKind::Malformed},
    {"request_line_of_4097", request_line_of(4097), ProtocolKind::TooLarge},
    {"request_line_checked_before_the_method", "HEAD /" + std::string(4100, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n",
     ProtocolKind::TooLarge},
    {"pair", head_get("/pair?uniqueid=x"), ProtocolKind::LegacyPairingDisabled},
    {"unknown_path", head_get("/Serverinfo"), ProtocolKind::UnsupportedEndpoint},
    {"target_errors_come_after_header_errors", head_get("/Serverinfo", ""), ProtocolKind::Malformed},
};

class HeadCases : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadCases, CheckedAsSpecified) {
    const auto parsed = parse_nvhttp_request_head(GetParam().head);
    if (GetParam().error) {
        // Calling error() on a head that parsed is undefined, so this has to end the test before
        // the kind is compared.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind(), *GetParam().error) << parsed.error().message();
    } else {
        // The streamed part is evaluated only if the expectation fails, so error() is not reached
        // for a parsed head.
        EXPECT_TRUE(parsed) << parsed.error().message();
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Heads, HeadCases, ::testing::ValuesIn(kHeadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadOutcome {
    std::expected<std::string, boost::system::error_code> head;
    std::size_t consumed = 0;
};

ReadOutcome read_from(std::string data, std::vector<std::size_t> chunks,
                      boost::system::error_code end = boost::asio::error::eof, bool endless = false) {
    boost::asio::io_context context;
    testing::ChunkedStream stream(context.get_executor(), std::move(data), std::move(chunks), end, endless);
    // Starts as a failure, so a coroutine that ends by an exception, which detached discards,
    // cannot pass for an empty but successful read.
    ReadOutcome outcome{std::unexpected(boost::system::error_code())};
    // The lambda itself is handed over, not its result, so co_spawn keeps the closure alive while
    // the coroutine is suspended. Its references stay valid because run() below returns only when
    // no work is left.
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            auto head = co_await read_nvhttp_request(stream);
            if (head) {
                outcome.head = std::string(head->view());
            } else {
                outcome.head = std::unexpected(head.error());
            }
        },
        boost::asio::detached);
    context.run();
    outcome.consumed = stream.consumed();
    return outcome;
}

TEST(RequestReader, EndsAtTheBlankLineWhereverTheReadsSplitIt) {
    const std::string head = head_get("/serverinfo?uniqueid=viewer");
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), head.size()}) {
        const auto outcome = read_from(head + "trailing", {chunk});
        ASSERT_TRUE(outcome.head) << chunk;
        // One read step may carry bytes past the blank line; they stay in the head.
        EXPECT_TRUE(outcome.head->starts_with(head)) << chunk;
        // The last read must hold at least one byte of the head, so the excess is at most chunk -
        // 1. The head is 53 bytes: reads of 7 pass its end at 56, which is below the bound of 60.
        EXPECT_LT(outcome.head->size(), head.size() + chunk) << chunk;
    }
}

TEST(RequestReader, ReadsAHeadOfExactlyTheLimit) {
    const std::string prefix = "GET /serverinfo HTTP/1.1\r\nHost: h\r\nX: ";
    // The 4 stands for the line end of the last header plus the blank line, so the filler brings
    // the head exactly to the limit.
    const std::string head = prefix + std::string(kMaxNvHttpHead - prefix.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(head.size(), kMaxNvHttpHead);
    const auto outcome = read_from(head, {1024});
    ASSERT_TRUE(outcome.head);
    EXPECT_EQ(*outcome.head, head);
    // The parser's own bounds must admit the largest head that the reader lets through.
    EXPECT_TRUE(parse_nvhttp_request_head(*outcome.head));
}

TEST(RequestReader, RefusesOneByteMoreWithoutBufferingIt) {
    const std::string prefix = "GET /serverinfo HTTP/1.1\r\nHost: h\r\nX: ";
    // One filler byte more puts the last byte of the blank line just past the limit. The limit has
    // to win even though the head is complete by then.
    const std::string head = prefix + std::string(kMaxNvHttpHead + 1 - prefix.size() - 4, 'v') + "\r\n\r\n";
    for (std::size_t chunk : {std::size_t(1), std::size_t(1000), kNvHttpReadStep}) {
        const auto outcome = read_from(head, {chunk});
        ASSERT_FALSE(outcome.head) << chunk;
        EXPECT_EQ(outcome.head.error().message(), "NVHTTP request exceeded the bounded size");
    }
    // A peer that never ends its head is cut off after at most one read step past the limit.
    const auto endless = read_from("X: yyyyyyyyyyyyy\r\n", {kNvHttpReadStep}, {}, true);
    ASSERT_FALSE(endless.head);
    EXPECT_EQ(endless.head.error(), make_error_code(NvHttpReadError::ExceededBoundedSize));
    // Measured on the stream, because a failed read hands back no bytes to count.
    EXPECT_LE(endless.consumed, kMaxNvHttpHead + kNvHttpReadStep);
}

TEST(RequestReader, AnOrderlyEndGivesWhatArrivedAndATruncationFails) {
    // An orderly end before the blank line is no read error: the 26 bytes come back as they are,
    // and the parser refuses them.
    const auto ended = read_from("GET /serverinfo HTTP/1.1\r\n", {5});
    ASSERT_TRUE(ended.head);
    EXPECT_EQ(*ended.head, "GET /serverinfo HTTP/1.1\r\n");
    EXPECT_EQ(parse_nvhttp_request_head(*ended.head).error().kind(), ProtocolKind::Malformed);

    // The same bytes, but the TLS peer went away without a closing notice. This has to stay an
    // error, or a cut connection would look like a finished one.
    const auto truncated = read_from("GET /serverinfo HTTP/1.1\r\n", {5}, boost::asio::ssl::error::stream_truncated);
    ASSERT_FALSE(truncated.head);
    EXPECT_EQ(truncated.head.error(), boost::asio::ssl::error::stream_truncated);
}

}  // namespace
}  // namespace lumaris::service
