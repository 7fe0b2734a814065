/*
 * Pins NVHTTP replies byte for byte, so a change in wording, element order or status fails a test.
 * One table of named builders feeds a parameterized test, and a second table runs errors through
 * the general error mapping. Both put the same XML prolog in front of the expected body, so rows
 * hold just what differs. The remaining tests frame a finished response as HTTP and exercise
 * escaping and name cleaning on plain strings.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gamestream_host_runtime/nvhttp_reply.hpp"
#include "gamestream_protocol/nvhttp_response.hpp"
#include "gamestream_protocol/xml_text.hpp"

namespace lumaris::service {
namespace {

using ProtocolError = PortableGameStreamProtocolError;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

const std::string kGamestreamProtocolRepliesProlog = R"(<?xml version="1.0" encoding="utf-8"?>)";

// Wraps a session guard error in a protocol error. The launch replies and the general mapping both
// answer it with a plain 400, while the guard's own text appears through message().
ProtocolError guard_error() {
    return ProtocolError::session_guard(
        GameStreamSessionGuardError::of(GameStreamSessionGuardError::Kind::ActiveRegistryFull));
}

// One expected reply. The builder is stored as a callable and runs inside the test, so plain
// functions and lambdas that bind an argument fit the same table.
struct ReplyCase {
    const char* name;
    std::function<PortableNvHttpResponse()> build;
    std::uint16_t status;
    const char* document;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase; parameters then print as their name.
void PrintTo(const ReplyCase& reply_case, std::ostream* out) {
    *out << reply_case.name;
}

// Refusals for launch, cancel and punch carry a zero result element ahead of the error text;
// serverinfo has none. Among the launch errors, three kinds get gamesession 0, and the other two
// rows expect the same body as error_response. InvalidLaunchRequest reads "Invalid stream
// parameters" here but "Bad Request" in the general mapping.
const ReplyCase kReplyCases[] = {
    {"unauthorized_serverinfo", [] { return unauthorized_response(NvHttpEndpoint::ServerInfo); }, 401,
     R"(<root status_code="401"><error>Client not authorized</error></root>)"},
    {"unauthorized_launch", [] { return unauthorized_response(NvHttpEndpoint::Launch); }, 401,
     R"(<root status_code="401"><gamesession>0</gamesession><error>Client not authorized</error></root>)"},
    {"unauthorized_cancel", [] { return unauthorized_response(NvHttpEndpoint::Cancel); }, 401,
     R"(<root status_code="401"><cancel>0</cancel><error>Client not authorized</error></root>)"},
    {"unauthorized_punch", [] { return unauthorized_response(NvHttpEndpoint::Punch); }, 401,
     R"(<root status_code="401"><punch>0</punch><error>Client not authorized</error></root>)"},
    {"launch_invalid", [] { return launch_error_response(ProtocolError::of(ProtocolKind::InvalidLaunchRequest)); }, 400,
     R"(<root status_code="400"><gamesession>0</gamesession><error>Invalid stream parameters</error></root>)"},
    {"launch_not_authorized",
     [] { return launch_error_response(ProtocolError::of(ProtocolKind::LaunchNotAuthorized)); }, 401,
     R"(<root status_code="401"><gamesession>0</gamesession><error>Client not authorized</error></root>)"},
    {"launch_viewer_already_active",
     [] { return launch_error_response(ProtocolError::of(ProtocolKind::ViewerAlreadyActive)); }, 503,
     R"(<root status_code="503"><gamesession>0</gamesession><error>Viewer already has an active session</error></root>)"},
    {"launch_other_error_is_generic",
     [] { return launch_error_response(ProtocolError::of(ProtocolKind::RuntimeSetupRequired)); }, 503,
     R"(<root status_code="503"><error>GameStream runtime setup is required</error></root>)"},
    {"launch_guard_error_is_generic", [] { return launch_error_response(guard_error()); }, 400,
     R"(<root status_code="400"><error>Bad Request</error></root>)"},
    {"punch_accepted", punch_accepted_response, 200, R"(<root status_code="200"><punch>1</punch></root>)"},
    {"punch_no_targets", punch_no_targets_response, 400,
     R"(<root status_code="400"><punch>0</punch><error>No usable endpoints</error></root>)"},
    {"cancel_accepted", cancel_accepted_response, 200, R"(<root status_code="200"><cancel>1</cancel></root>)"},
    {"malformed_request", malformed_request_response, 400,
     R"(<root status_code="400"><error>Malformed request</error></root>)"},
    {"host_stopped", host_stopped_response, 503,
     R"(<root status_code="503"><error>GameStream host stopped</error></root>)"},
    {"runtime_unavailable", runtime_unavailable_response, 503,
     R"(<root status_code="503"><error>GameStream runtime unavailable</error></root>)"},
    {"host_not_authorized", host_not_authorized_response, 503,
     R"(<root status_code="503"><error>GameStream host is not authorized</error></root>)"},
    {"cleanup_failed", cleanup_failed_response, 500,
     R"(<root status_code="500"><error>GameStream cleanup failed</error></root>)"},
};

class ReplyCatalogue : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCatalogue, BodyIsByteExact) {
    const auto response = GetParam().build();
    EXPECT_EQ(response.status_code(), GetParam().status);
    EXPECT_EQ(response.body(), kGamestreamProtocolRepliesProlog + GetParam().document);
}

// googletest accepts only letters, digits and underscores in these suffixes and needs them unique,
// which limits how a row may be named.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyCatalogue, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps two texts per error apart: text goes into the XML reply, own_text is what message()
// returns. The first can be vaguer: SessionNotActive answers 401 with the same words as
// LaunchNotAuthorized, and Malformed and TooLarge both say "Bad Request".
TEST(ErrorResponse, EveryKindHasItsStatusAndText) {
    const struct {
        ProtocolError error;
        std::uint16_t status;
        const char* text;
        const char* own_text;
    } cases[] = {
        {ProtocolError::of(ProtocolKind::InvalidConfiguration), 400, "Bad Request",
         "invalid portable GameStream protocol configuration"},
        {ProtocolError::of(ProtocolKind::Malformed), 400, "Bad Request", "malformed NVHTTP request"},
        {ProtocolError::of(ProtocolKind::TooLarge), 400, "Bad Request", "NVHTTP request exceeds its bounded size"},
        {ProtocolError::of(ProtocolKind::UnsupportedMethod), 400, "Bad Request", "only GET over HTTP/1.1 is supported"},
        {ProtocolError::of(ProtocolKind::UnsupportedEndpoint), 404, "Not Found", "unsupported NVHTTP endpoint"},
        {ProtocolError::of(ProtocolKind::LegacyPairingDisabled), 410, "Legacy pairing is disabled",
         "legacy GameStream pairing is disabled"},
        {ProtocolError::of(ProtocolKind::StateUnavailable), 500, "Internal Server Error",
         "portable GameStream protocol state is unavailable"},
        {ProtocolError::of(ProtocolKind::InvalidLaunchRequest), 400, "Bad Request",
         "invalid GameStream launch request"},
        {ProtocolError::of(ProtocolKind::LaunchNotAuthorized), 401, "Client not authorized",
         "GameStream launch is not authorized"},
        {ProtocolError::of(ProtocolKind::ViewerAlreadyActive), 503, "Viewer already has an active session",
         "viewer already has an active GameStream session"},
        {ProtocolError::of(ProtocolKind::SessionNotActive), 401, "Client not authorized",
         "GameStream session is not active"},
        {ProtocolError::of(ProtocolKind::RuntimeSetupRequired), 503, "GameStream runtime setup is required",
         "GameStream launch requires the runtime setup actor"},
        {guard_error(), 400, "Bad Request", "GameStream active-session registry is full"},
        {ProtocolError::of(ProtocolKind::RandomFailed), 500, "Internal Server Error",
         "operating-system random generation failed"},
    };
    for (const auto& c : cases) {
        const auto response = error_response(c.error);
        // Several rows share a status, so own_text is added to the failure output to tell which
        // one broke.
        EXPECT_EQ(response.status_code(), c.status) << c.own_text;
        EXPECT_EQ(response.body(), kGamestreamProtocolRepliesProlog + "<root status_code=\"" +
                                       std::to_string(c.status) + "\"><error>" + c.text + "</error></root>");
        EXPECT_EQ(c.error.message(), c.own_text);
    }
}

// Content-Length counts the whole body with its prolog: 38 bytes of prolog plus 83 of root element
// give 121 here. The empty line after the Connection header ends the head.
TEST(ReplyFraming, HeadCarriesStatusTypeLengthAndClose) {
    const auto reply = frame_nvhttp_reply(unauthorized_response(NvHttpEndpoint::Punch));
    const std::string body = kGamestreamProtocolRepliesProlog +
                             R"(<root status_code="401"><punch>0</punch><error>Client not authorized</error></root>)";
    EXPECT_EQ(reply.view(), "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// 418 covers a status without a phrase of its own, which yields "Unknown" rather than an empty
// string.
TEST(ReplyFraming, ReasonPhrases) {
    const std::pair<std::uint16_t, const char*> phrases[] = {
        {200, "OK"},   {400, "Bad Request"},           {401, "Unauthorized"},        {404, "Not Found"},
        {410, "Gone"}, {500, "Internal Server Error"}, {503, "Service Unavailable"}, {418, "Unknown"},
    };
    for (const auto& [status, phrase] : phrases) EXPECT_EQ(nvhttp_reason_phrase(status), phrase) << status;
}

TEST(XmlText, EscapeReplacesTheFiveSpecialCharacters) {
    // Replacing the ampersand after the others would escape the ampersands of entities just
    // written, so this mixed input also fixes the order.
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    // Text that already looks escaped is escaped again, so a second call changes the result.
    EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(xml_escape("plain \xc3\xa9"), "plain \xc3\xa9");
}

TEST(XmlText, EncoderNameIsTrimmedCleanedAndCut) {
    EXPECT_EQ(sanitize_encoder_name("  \xe2\x80\x83VideoToolbox H.264\t\n"), "VideoToolbox H.264");
    // The literal is split because a hex escape swallows every hex digit after it: \x01 directly
    // before b would be read as \x01b. The last control takes two bytes in UTF-8, and both must
    // go.
    EXPECT_EQ(sanitize_encoder_name("a\x01"
                                    "b\x7f"
                                    "c\xc2\x85"
                                    "d"),
              "abcd");
    // Trimming comes before control removal: the leading control shields the space from the trim,
    // and the space remains once the control is gone.
    EXPECT_EQ(sanitize_encoder_name("\x01 x"), " x");
    EXPECT_EQ(sanitize_encoder_name(" \t "), "");
    // 128 characters, not bytes.
    std::string long_name;
    // 130 two-byte letters make 260 bytes and the expected 128 make 256; a limit counted in bytes
    // would leave just 64 letters.
    for (int i = 0; i < 130; ++i) long_name += "\xc3\xa9";
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(sanitize_encoder_name(long_name), expected);
    // A byte that cannot occur in UTF-8 becomes U+FFFD instead of being dropped.
    EXPECT_EQ(sanitize_encoder_name("ok\xff"), "ok\xef\xbf\xbd");
}

}  // namespace
}  // namespace lumaris::service
