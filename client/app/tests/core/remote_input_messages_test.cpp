/*
 * Checks the parsers for two JSON messages, the host's input capability and the cursor policy, and
 * the writer of the latter. Both parsers look at the type field first and return std::nullopt for
 * another type or for a field of the wrong JSON type, so a malformed message is never read as
 * "disabled".
 */
#include <gtest/gtest.h>

#include "core/remote_input_capability.hpp"
#include "core/webrtc_cursor_policy.hpp"
#include "json_object.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

QJsonObject json(const char* text) {
    return testing::jsonObject(text);
}

TEST(RemoteInputCapability, ReadsTheHostsInputCapability) {
    struct Case {
        const char* message;
        std::optional<RemoteInputCapability> expected;
    };
    // A reason that is absent, null or blank counts as none, and others are trimmed, so "  busy "
    // gives "busy". A reason of another type, such as 5, voids the whole message and not just the
    // reason.
    const Case cases[] = {
        {R"({"type":"input_capability","enabled":true})", RemoteInputCapability{true, std::nullopt}},
        {R"({"type":"input_capability","enabled":false,"reason":null})", RemoteInputCapability{false, std::nullopt}},
        {R"({"type":"input_capability","enabled":false,"reason":"  busy "})",
         RemoteInputCapability{false, QStringLiteral("busy")}},
        {R"({"type":"input_capability","enabled":false,"reason":"   "})", RemoteInputCapability{false, std::nullopt}},
        {R"({"type":"input_capability","enabled":"true"})", std::nullopt},
        {R"({"type":"input_capability"})", std::nullopt},
        {R"({"type":"input_capability","enabled":false,"reason":5})", std::nullopt},
        {R"({"type":"cursor_policy","enabled":true})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(parseRemoteInputCapability(json(c.message)), c.expected);
    }
}

TEST(WebRtcCursorPolicy, WritesAndReadsTheCursorPolicy) {
    // The exact text is compared, so key order and the lack of spaces are part of the check.
    EXPECT_EQ(webRtcCursorPolicyMessage(true).dump(), R"({"type":"cursor_policy","cursorInVideo":true})");
    // An empty optional does not equal false, so this also proves that the written message was
    // accepted.
    EXPECT_EQ(parseWebRtcCursorPolicy(json(webRtcCursorPolicyMessage(false).dump().c_str())), false);
    EXPECT_EQ(parseWebRtcCursorPolicy(json(R"({"type":"cursor_policy","cursorInVideo":true})")), true);
    // The number 1 is not taken as true.
    EXPECT_EQ(parseWebRtcCursorPolicy(json(R"({"type":"cursor_policy","cursorInVideo":1})")), std::nullopt);
    EXPECT_EQ(parseWebRtcCursorPolicy(json(R"({"type":"cursor_policy"})")), std::nullopt);
    EXPECT_EQ(parseWebRtcCursorPolicy(json(R"({"type":"input_capability","cursorInVideo":true})")), std::nullopt);
}

}  // namespace
}  // namespace lumaris::app
