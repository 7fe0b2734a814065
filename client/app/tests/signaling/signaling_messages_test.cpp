/*
 * Pins down the signaling wire format and the rules around it by calling the builders, parsers and
 * helpers directly, without a socket or a service. Outgoing messages are compared as whole JSON
 * strings, so a change in key order fails as surely as a change in value. Limits are probed in
 * pairs, one value on the bound and one just past it, and a refusal is compared by its exact text.
 * Incoming payloads take the opposite path, from JSON objects into parsed values or an empty
 * result. The tests share two constants and one helper and keep no state between them.
 */
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "qt_printers.hpp"
#include "signaling/gamestream_control_messages.hpp"
#include "signaling/gamestream_control_response.hpp"
#include "signaling/host_registration_message.hpp"
#include "signaling/session_unavailable_notice.hpp"
#include "signaling/signaling_message.hpp"
#include "signaling/signaling_peer_messages.hpp"
#include "signaling/signaling_server_error.hpp"
#include "signaling/signaling_socket_url.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Serves as request id, claim id and device id alike. Its third group starts with 4; the same text
// with a 0 in that place is refused as a request id further down.
const QString kSignalingMessagesUuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Upper case on purpose: the expected JSON below holds kDigest.toLower(), so the tests also show
// that the fingerprint is lowercased before it is written.
const QString kDigest = QString(64, u'A');

// Text that does not parse, or that is not a JSON object, gives an empty object here. A typo in a
// test's JSON therefore looks like a payload with every field missing.
QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

// The expected strings put "type" before "payload", an order QJsonObject would not give, since it
// sorts its keys. Absent optional values have two forms: sdp_mid, sdp_m_line_index and pin are
// written as null, whereas connection_id and the session_id of a fallback or a response are left
// out.
TEST(SignalingMessages, EnvelopesCarryTheirKeysInWireOrder) {
    // The builders that can refuse their arguments return an expected and are dereferenced in the
    // table, so their arguments here must stay valid. Accepting with no launch data still writes
    // the three gamestream keys as null, while a rejection leaves them out.
    const std::pair<SignalingEnvelope, const char*> cases[] = {
        {buildPingMessage(), R"({"type":"Ping","payload":null})"},
        {buildDisconnectMessage(), R"({"type":"Disconnect","payload":null})"},
        {buildSdpOfferMessage("h", "s", "v=0"),
         R"({"type":"SdpOffer","payload":{"target_id":"h","session_id":"s","sdp":"v=0"}})"},
        {buildSdpAnswerMessage("h", "s", "v=0", QStringLiteral("file")),
         R"({"type":"SdpAnswer","payload":{"target_id":"h","session_id":"s","sdp":"v=0","connection_id":"file"}})"},
        {buildIceCandidateMessage("h", "s", "candidate:1", QStringLiteral("0"), 0, QStringLiteral("data")),
         R"({"type":"IceCandidate","payload":{"target_id":"h","session_id":"s","candidate":"candidate:1","sdp_mid":"0","sdp_m_line_index":0,"connection_id":"data"}})"},
        {buildIceCandidateMessage("h", "s", "c", std::nullopt, std::nullopt),
         R"({"type":"IceCandidate","payload":{"target_id":"h","session_id":"s","candidate":"c","sdp_mid":null,"sdp_m_line_index":null}})"},
        {*buildStartDataTransportMessage("s", "h"),
         R"({"type":"StartDataTransport","payload":{"target_id":"h","session_id":"s"}})"},
        {*buildStartFileTransportMessage("s", "h"),
         R"({"type":"StartFileTransport","payload":{"target_id":"h","session_id":"s"}})"},
        {buildEndSessionMessage("h", "s"), R"({"type":"EndSession","payload":{"target_id":"h","session_id":"s"}})"},
        {buildStartWebRtcFallbackMessage("h", QStringLiteral("s"), "gamestream_endpoint_unavailable", "auto"),
         R"({"type":"StartWebRtcFallback","payload":{"target_id":"h","session_id":"s","reason":"gamestream_endpoint_unavailable","codec":"auto"}})"},
        {buildStartWebRtcFallbackMessage("h", std::nullopt, "r", "h264"),
         R"({"type":"StartWebRtcFallback","payload":{"target_id":"h","reason":"r","codec":"h264"}})"},
        {buildDirectConnectRequestMessage("d", kSignalingMessagesUuid, std::nullopt, "h265", true),
         R"({"type":"DirectConnectRequest","payload":{"target_device_id":"d","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","pin":null,"codec":"h265","gamestream_first":true,"viewer_uses_local_cursor":false}})"},
        {buildAcceptConnectionMessage("v", {.sessionId = QStringLiteral("s"),
                                            .launchToken = QStringLiteral("t"),
                                            .launchExpiresAtMs = 1715500800000,
                                            .gameStreamHostId = QStringLiteral("g")}),
         R"({"type":"ConnectionResponse","payload":{"viewer_id":"v","accepted":true,"session_id":"s","gamestream_launch_token":"t","gamestream_expires_at_ms":1715500800000,"gamestream_host_id":"g"}})"},
        {buildAcceptConnectionMessage("v", {}),
         R"({"type":"ConnectionResponse","payload":{"viewer_id":"v","accepted":true,"gamestream_launch_token":null,"gamestream_expires_at_ms":null,"gamestream_host_id":null}})"},
        {buildRejectConnectionMessage("v", QStringLiteral("s")),
         R"({"type":"ConnectionResponse","payload":{"viewer_id":"v","accepted":false,"session_id":"s"}})"},
        {*buildSessionUnavailableMessage(1500ms, "s", "v"),
         R"({"type":"SessionUnavailable","payload":{"target_id":"v","session_id":"s","reason":"capture_subsystem_unhealthy","retry_after_ms":1500}})"},
        {*buildGameStreamControlRequestMessage("/launch", {{"b", "2"}, {"a", "ü"}}, kSignalingMessagesUuid, "s", "h"),
         R"({"type":"GameStreamControlRequest","payload":{"target_id":"h","session_id":"s","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","path":"/launch","query":{"b":"2","a":"ü"}}})"},
        {*buildGameStreamControlResponseMessage("v", "<root/>", kSignalingMessagesUuid, "s", 200),
         R"({"type":"GameStreamControlResponse","payload":{"target_id":"v","session_id":"s","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","status_code":200,"body":"<root/>"}})"},
        {buildRegisterViewerMessage("i", "Mac", "d"),
         R"({"type":"RegisterViewer","payload":{"instance_id":"i","device_name":"Mac","device_id":"d"}})"},
    };
    // The literals are read as UTF-8 because the control request carries "ü" in its query. That
    // query also keeps its given order, b before a.
    for (const auto& [message, json] : cases) EXPECT_EQ(message.toJson(), QString::fromUtf8(json));
}

// A refusal must carry both the kind InvalidArgument and the exact text, so rewording an error in
// a builder means changing this table as well.
TEST(SignalingMessages, BuildersRefuseTheirArgumentsWithTheRule) {
    // The retry bounds are tested in microseconds. 5min + 1us cut down to milliseconds would be
    // 300000 and pass, so the range has to be checked before the value is converted. An empty
    // target and a malformed request id share one route error, while the status code and the body
    // each have their own.
    const std::pair<std::expected<SignalingEnvelope, SignalingError>, const char*> cases[] = {
        {buildStartDataTransportMessage("", "h"), "targetId and sessionId must not be empty"},
        {buildStartFileTransportMessage("s", ""), "targetId and sessionId must not be empty"},
        {buildSessionUnavailableMessage(1s, "s", ""), "targetId: must not be empty"},
        {buildSessionUnavailableMessage(1s, "", "v"), "sessionId: must not be empty"},
        {buildSessionUnavailableMessage(999us, "s", "v"), "retryAfter: must be between 1ms and 5 minutes"},
        {buildSessionUnavailableMessage(5min + 1us, "s", "v"), "retryAfter: must be between 1ms and 5 minutes"},
        {buildGameStreamControlResponseMessage("", "", kSignalingMessagesUuid, "s", 200),
         "Invalid GameStream control response route"},
        {buildGameStreamControlResponseMessage("v", "", "not-a-uuid", "s", 200),
         "Invalid GameStream control response route"},
        {buildGameStreamControlResponseMessage("v", "", kSignalingMessagesUuid, "s", 99),
         "statusCode: must be 100..599: 99"},
        {buildGameStreamControlResponseMessage("v", "", kSignalingMessagesUuid, "s", 600),
         "statusCode: must be 100..599: 600"},
        {buildGameStreamControlResponseMessage("v", QString(65537, u'x'), kSignalingMessagesUuid, "s", 200),
         "body: exceeds 64 KiB: 65537"},
    };
    // The check for a refusal has to come first and stop the test, because calling error() on an
    // expected that holds a value is undefined behaviour.
    for (const auto& [built, text] : cases) {
        ASSERT_FALSE(built.has_value()) << text;
        EXPECT_EQ(built.error().message, QString::fromUtf8(text));
        EXPECT_EQ(built.error().kind, SignalingErrorKind::InvalidArgument);
    }
    // Both ends of the retry range belong to it: 1 ms and 5 minutes are accepted, where 999 us and
    // 5 minutes plus 1 us were refused above.
    EXPECT_TRUE(buildSessionUnavailableMessage(1ms, "s", "v").has_value());
    EXPECT_TRUE(buildSessionUnavailableMessage(5min, "s", "v").has_value());
    // ASCII text takes one byte a character, so this body is exactly 64 KiB (65536 bytes) and
    // still fits. The next case shows that the limit counts UTF-8 bytes and not characters.
    EXPECT_TRUE(
        buildGameStreamControlResponseMessage("v", QString(65536, u'x'), kSignalingMessagesUuid, "s", 599).has_value());
    // Three bytes of UTF-8 each: 21846 characters are 65538 bytes.
    EXPECT_FALSE(
        buildGameStreamControlResponseMessage("v", QString(21846, QChar(0x20AC)), kSignalingMessagesUuid, "s", 100)
            .has_value());
}

// Each case breaks one rule or sits exactly on a limit: path, number of entries, key, value, total
// size and request id. Entries are judged in their given order, so an overlong value in the first
// entry is reported although the second has a bad key.
TEST(SignalingMessages, ControlRequestQueriesAreCheckedEntryByEntry) {
    // 16 entries, a 64-byte key, 2048-byte values, 8192 bytes in all: the largest query allowed.
    const auto query = [](int lastValueBytes) {
        // The keys take 64 bytes here, 3 for b, c and d, and 12 for the loop below, 79 in all.
        // Three full values add 6144, which leaves 8192 - 79 - 6144 = 1969 bytes for the last
        // value.
        GameStreamControlQuery entries{{QString(64, u'a'), QString(2048, u'v')},
                                       {"b", QString(2048, u'v')},
                                       {"c", QString(2048, u'v')},
                                       {"d", QString(lastValueBytes, u'v')}};
        // The letters e to p are 12 keys, which with the four above make 16 entries. Their values
        // are empty, which is allowed, so they add only one byte each to the total.
        for (char key = 'e'; key <= 'p'; ++key) entries.emplace_back(QString(QChar(key)), QString());
        return entries;
    };
    // 1969 brings the total to exactly 8192 bytes, the most that is accepted.
    const GameStreamControlQuery largest = query(1969);
    // One byte more makes 8193. No single entry breaks a rule, so only the check of the total can
    // refuse this query.
    const GameStreamControlQuery tooBig = query(1970);
    // One call and its outcome. The whole error text is compared, including the offending key or
    // value that the builder appends to it.
    struct Case {
        QString path;
        GameStreamControlQuery query;
        QString requestId;
        QString error;  // empty: accepted
    };
    // Sixteen short entries, k0 to k15, reach the limit on the count while staying far below the
    // limit on size, so the two limits are tested apart.
    GameStreamControlQuery sixteen;
    for (int i = 0; i < 16; ++i) sixteen.emplace_back(QStringLiteral("k%1").arg(i), QStringLiteral("v"));
    // Copied before k16 is added, because the sixteen entries are themselves a case that must
    // pass.
    GameStreamControlQuery seventeen = sixteen;
    seventeen.emplace_back(QStringLiteral("k16"), QStringLiteral("v"));
    // A key may be 64 bytes long but not 65, may not contain "." or "@", and may not occur twice.
    // Values may not exceed 2048 bytes or contain control characters, which covers the tab as well
    // as U+0085. The last request id differs from the accepted one only in the first digit of its
    // third group.
    const Case cases[] = {
        {"/monitors", {}, kSignalingMessagesUuid, {}},
        {"/serverinfo", largest, kSignalingMessagesUuid, {}},
        {"/serverinfo", tooBig, kSignalingMessagesUuid, "query: is too large"},
        {"/launch", sixteen, kSignalingMessagesUuid, {}},
        {"/launch", seventeen, kSignalingMessagesUuid, "query: has too many entries: 17"},
        {"/launch",
         {{QString(65, u'k'), "v"}},
         kSignalingMessagesUuid,
         "query: contains an invalid key: " + QString(65, u'k')},
        {"/launch", {{"a.b", "v"}}, kSignalingMessagesUuid, "query: contains an invalid key: a.b"},
        {"/launch", {{"a", "v"}, {"a", "w"}}, kSignalingMessagesUuid, "query: contains an invalid key: a"},
        {"/launch",
         {{"a", QString(2049, u'v')}},
         kSignalingMessagesUuid,
         "query: contains an invalid value: " + QString(2049, u'v')},
        {"/launch",
         {{"a", QString(QChar(0x85))}},
         kSignalingMessagesUuid,
         "query: contains an invalid value: " + QString(QChar(0x85))},
        {"/launch", {{"a", "\t"}}, kSignalingMessagesUuid, "query: contains an invalid value: \t"},
        // The first failing entry is reported: a bad key before a bad value.
        {"/launch",
         {{"ok", QString(3000, u'v')}, {"b@d", "v"}},
         kSignalingMessagesUuid,
         "query: contains an invalid value: " + QString(3000, u'v')},
        {"/pair", {}, kSignalingMessagesUuid, "path: is not a setup RPC path: /pair"},
        {"/launch",
         {},
         "0f8fad5b-d9cb-069f-a165-70867728950e",
         "requestId: must be a UUID: 0f8fad5b-d9cb-069f-a165-70867728950e"},
    };
    for (const Case& c : cases) {
        const auto built = buildGameStreamControlRequestMessage(c.path, c.query, c.requestId, "s", "h");
        if (c.error.isEmpty()) {
            // GoogleTest evaluates the streamed text only when the expectation fails, so
            // built.error() is read only when there is an error to read.
            EXPECT_TRUE(built.has_value()) << c.path.toStdString() << ' ' << built.error().message.toStdString();
        } else {
            // Some of the error texts repeat a value of more than 2000 characters; 80 are enough
            // to tell which case failed.
            ASSERT_FALSE(built.has_value()) << c.error.left(80).toStdString();
            EXPECT_EQ(built.error().message, c.error);
        }
    }
    // With path, query and request id valid, the empty session id alone causes the refusal. The
    // text is the one the start-transport builders use.
    EXPECT_EQ(buildGameStreamControlRequestMessage("/launch", {}, kSignalingMessagesUuid, "", "h").error().message,
              QStringLiteral("targetId and sessionId must not be empty"));
}

// Parsing yields an empty result for a bad payload rather than an error text, so the cases tell
// only accepted from refused.
TEST(SignalingMessages, IncomingControlResponsesNeedEveryFieldWithinItsLimits) {
    // The status is taken as a QJsonValue so that a test can also pass a fraction or a string,
    // which an int parameter could not express.
    const auto payload = [](QJsonValue status, QString body) {
        return QJsonObject{{"from_id", "h"},
                           {"session_id", "s"},
                           {"request_id", kSignalingMessagesUuid},
                           {"status_code", status},
                           {"body", body}};
    };
    // Compares the whole struct, so a field read from the wrong key would show up here.
    EXPECT_EQ(parseGameStreamControlResponse(payload(200, "<x/>")),
              (GameStreamControlResponse{"h", "s", kSignalingMessagesUuid, 200, "<x/>"}));
    // A fractional status is cut, not rounded or refused: 100.9 becomes 100. The retry time of a
    // session notice is stricter and refuses fractions.
    EXPECT_EQ(parseGameStreamControlResponse(payload(100.9, ""))->statusCode, 100);
    // The highest status together with a body of exactly 65536 bytes is still accepted, so both
    // limits are inclusive.
    EXPECT_TRUE(parseGameStreamControlResponse(payload(599, QString(65536, u'b'))));
    // In order: a status below and above the range, a status sent as a string, a body one byte too
    // long, and a payload without request_id. The string "200" is not converted to a number.
    for (const QJsonObject& bad :
         {payload(99, ""), payload(600, ""), payload("200", ""), payload(200, QString(65537, u'b')),
          QJsonObject{{"from_id", "h"}, {"session_id", "s"}, {"status_code", 200}, {"body", ""}}}) {
        EXPECT_FALSE(parseGameStreamControlResponse(bad)) << QJsonDocument(bad).toJson().left(120).toStdString();
    }
}

// Covers the parsing limits first, then the text shown to the user, and last the match between a
// notice and a session.
TEST(SignalingMessages, SessionUnavailableNoticesAndTheirMessage) {
    // Only the retry time varies. The other fields are valid, so an empty result can be put down
    // to that value alone.
    const auto notice = [](QJsonValue retry) {
        return parseSessionUnavailableNotice(QJsonObject{{"peer_id", "h"},
                                                         {"session_id", "s"},
                                                         {"reason", "capture_subsystem_unhealthy"},
                                                         {"retry_after_ms", retry}});
    };
    // The accepted range is 1 to 300000 whole milliseconds. Zero, one past the upper end and a
    // fraction are each refused rather than adjusted to fit.
    EXPECT_FALSE(notice(0));
    EXPECT_FALSE(notice(300001));
    EXPECT_FALSE(notice(1.5));
    // Milliseconds are rounded up to seconds, so the text does not invite a retry too early: 1 ms
    // and 1000 ms both give 1 second, and 1500 ms gives 2. The noun follows the number, "second"
    // or "seconds".
    EXPECT_EQ(notice(1)->actionableMessage(),
              QStringLiteral("The host screen capture subsystem is temporarily unavailable. Retry in 1 second."));
    EXPECT_EQ(notice(1000)->actionableMessage(),
              QStringLiteral("The host screen capture subsystem is temporarily unavailable. Retry in 1 second."));
    EXPECT_EQ(notice(1500)->actionableMessage(),
              QStringLiteral("The host screen capture subsystem is temporarily unavailable. Retry in 2 seconds."));
    // The upper end, 5 minutes, is accepted and kept in milliseconds without rounding; only the
    // displayed text works in seconds.
    EXPECT_EQ(notice(300000)->retryAfter, 300000ms);
    EXPECT_TRUE(notice(300000)->captureSubsystemUnhealthy);
    // An id made of a single space counts as missing, although the string is not empty.
    EXPECT_FALSE(parseSessionUnavailableNotice(
        object(R"({"peer_id":" ","session_id":"s","reason":"capture_subsystem_unhealthy","retry_after_ms":5})")));
    // All other fields are valid here, so the unknown reason is what makes the parser refuse the
    // notice.
    EXPECT_FALSE(parseSessionUnavailableNotice(
        object(R"({"peer_id":"h","session_id":"s","reason":"other","retry_after_ms":5})")));
    // Peer and session must both match. The check also takes an empty result from the parser and
    // answers false, so callers need not test for one first.
    EXPECT_TRUE(sessionUnavailableAppliesToPeer(notice(5), "h", "s"));
    EXPECT_FALSE(sessionUnavailableAppliesToPeer(notice(5), "h", "other"));
    EXPECT_FALSE(sessionUnavailableAppliesToPeer(std::nullopt, "h", "s"));
}

// Codes are compared after case, hyphens, spaces and underscores are evened out: "AUTHENTICATION
// FAILED", "invalid-token" and "Token_Expired" are all recognised. The text for the user is chosen
// by the code alone, and the server's own message is not part of it.
TEST(SignalingMessages, ServerErrorsAreClassifiedByTheirNormalisedCode) {
    // Holds the server's input and the answers of the three helpers: the text for the user,
    // whether it is an authentication error, and whether the device identity is in conflict.
    struct Case {
        std::optional<QString> code;
        std::optional<QString> message;
        const char* safe;
        bool authentication;
        bool conflict;
    };
    const char* rejected = "The server rejected the request.";
    const char* signIn = "Sign-in authorization was rejected by the server.";
    // A code that is present outranks the message: rate_limited with "invalid token" is no
    // authentication error. A blank code counts as absent, so there the message decides, yet the
    // text for the user stays general. The digits 403 inside "port 4030" do not count as an
    // authentication failure.
    const Case cases[] = {
        {std::nullopt, std::nullopt, rejected, false, false},
        {"Token_Expired", std::nullopt, signIn, true, false},
        {"invalid-token", QStringLiteral("fine"), signIn, true, false},
        {"AUTHENTICATION FAILED", std::nullopt, signIn, true, false},
        {"device-identity-conflict", std::nullopt, "The saved host identity belongs to another account.", false, true},
        {"service_unavailable", std::nullopt, "The registration service is temporarily unavailable.", false, false},
        {"rate_limited", QStringLiteral("invalid token"), rejected, false, false},
        {"  ", QStringLiteral("Your Invalid Token was refused"), rejected, true, false},
        {std::nullopt, QStringLiteral("port 4030 unreachable"), rejected, false, false},
        {std::nullopt, QStringLiteral("   "), rejected, false, false},
    };
    for (const Case& c : cases) {
        const std::string label =
            c.code.value_or("<none>").toStdString() + " / " + c.message.value_or("<none>").toStdString();
        EXPECT_EQ(safeSignalingServerErrorMessage(c.code), QString::fromUtf8(c.safe)) << label;
        EXPECT_EQ(isExplicitSignalingAuthenticationError(c.code, c.message), c.authentication) << label;
        EXPECT_EQ(isDeviceIdentityConflictError(c.code), c.conflict) << label;
    }
}

// Starts from a registration whose endpoint is complete and published, then breaks one condition
// at a time and expects the endpoint's details to be withdrawn.
TEST(SignalingMessages, RegisterHostPublishesOnlyAValidEndpointOverTls) {
    const GameStreamEndpointAdvert endpoint{.enabled = true,
                                            .addresses = {"192.168.1.5"},
                                            .port = 47989,
                                            .certificateSha256 = kDigest,
                                            .videoCandidates = QStringList{"192.168.1.5:47998"},
                                            .audioCandidates = QStringList{"192.168.1.5:48000"},
                                            .controlCandidates = QStringList{"192.168.1.5:47999"}};
    HostRegistration registration{.instanceId = "i",
                                  .deviceName = "Mac",
                                  .deviceId = kSignalingMessagesUuid,
                                  .deviceIdIsServerCanonical = true,
                                  .registrationClaimId = kSignalingMessagesUuid,
                                  .endpoint = endpoint,
                                  .tlsProtected = true};
    const LanAddressSource noLan = [] { return std::expected<QStringList, QString>(QStringList{"10.0.0.9"}); };
    // Device id, claim id and persistent id are all filled from %1, because arg() replaces each
    // occurrence of a marker. The platform is expected as the literal Linux.
    EXPECT_EQ(buildRegisterHostMessage(registration, noLan).toJson(),
              QStringLiteral(
                  R"({"type":"RegisterHost","payload":{"instance_id":"i","device_name":"Mac","device_id":"%1",)"
                  R"("registration_claim_id":"%1","persistent_device_id":"%1","platform":"Linux",)"
                  R"("gamestream_addresses":["192.168.1.5"],"gamestream_port":47989,"gamestream_cert_sha256":"%2",)"
                  R"("gamestream_udp_candidates":{"video":["192.168.1.5:47998"],"audio":["192.168.1.5:48000"],)"
                  R"("control":["192.168.1.5:47999"]}}})")
                  .arg(kSignalingMessagesUuid, kDigest.toLower()));

    // What a withdrawn endpoint looks like on the wire: port and fingerprint are null and the
    // candidate lists are empty, but the keys remain.
    const QString withdrawn =
        R"("gamestream_port":null,"gamestream_cert_sha256":null,"gamestream_udp_candidates":{"video":[],"audio":[],"control":[]})";
    // Without a device id confirmed by the server the persistent_device_id key is left out
    // altogether, which the loop below checks in each round.
    registration.deviceIdIsServerCanonical = false;
    // Each change breaks one condition: another port, no TLS, a fingerprint of 63 instead of 64
    // digits, or a disabled endpoint. The addresses are still sent in all four cases; only port,
    // fingerprint and candidates are withdrawn.
    for (auto change : std::vector<std::function<void(HostRegistration&)>>{
             [](HostRegistration& r) { r.endpoint.port = 47990; }, [](HostRegistration& r) { r.tlsProtected = false; },
             [](HostRegistration& r) { r.endpoint.certificateSha256 = QString(63, u'a'); },
             [](HostRegistration& r) { r.endpoint.enabled = false; }}) {
        // Works on a copy, so the changes do not add up and each round tests a single condition.
        HostRegistration changed = registration;
        change(changed);
        const QString json = buildRegisterHostMessage(changed, noLan).toJson();
        EXPECT_TRUE(json.contains(withdrawn)) << json.toStdString();
        EXPECT_TRUE(json.contains(R"("gamestream_addresses":["192.168.1.5"])"));
        EXPECT_FALSE(json.contains(u"persistent_device_id"));
    }
    registration.endpoint.addresses.clear();
    EXPECT_TRUE(
        buildRegisterHostMessage(registration, noLan).toJson().contains(R"("gamestream_addresses":["10.0.0.9"])"));
    // A failing lookup does not block the registration. The address list is then empty, and the
    // port is still published.
    const LanAddressSource failing = [] {
        return std::expected<QStringList, QString>(std::unexpected(QStringLiteral("no")));
    };
    EXPECT_TRUE(buildRegisterHostMessage(registration, failing)
                    .toJson()
                    .contains(R"("gamestream_addresses":[],"gamestream_port":47989)"));
}

// Swaps the endpoint inside a registration that was already built. The rule is stricter than when
// registering: if any part is incomplete, the addresses are withdrawn along with the rest.
TEST(SignalingMessages, AReplacedEndpointIsWrittenOnlyWhenComplete) {
    const SignalingEnvelope remembered = buildRegisterHostMessage(
        {.instanceId = "i", .deviceName = "Mac", .deviceId = "d", .registrationClaimId = kSignalingMessagesUuid}, {});
    // Two candidates in each list, so that removing one leaves a list that is not empty but no
    // longer matches the others in length.
    GameStreamEndpointAdvert complete{.enabled = true,
                                      .addresses = {"10.0.0.2"},
                                      .port = 47989,
                                      .certificateSha256 = kDigest,
                                      .videoCandidates = QStringList{"10.0.0.2:1", "10.0.0.2:4"},
                                      .audioCandidates = QStringList{"10.0.0.2:2", "10.0.0.2:5"},
                                      .controlCandidates = QStringList{"10.0.0.2:3", "10.0.0.2:6"}};
    // Instance, name and device id must come through unchanged, with the new endpoint written into
    // the same payload.
    const QString replaced = hostRegistrationWithGameStreamEndpoint(remembered, complete).toJson();
    EXPECT_TRUE(replaced.startsWith(
        R"({"type":"RegisterHost","payload":{"instance_id":"i","device_name":"Mac","device_id":"d",)"));
    EXPECT_TRUE(
        replaced.contains(R"("gamestream_addresses":["10.0.0.2"],"gamestream_port":47989,"gamestream_cert_sha256":")" +
                          kDigest.toLower()));
    // In order: no addresses, an empty video list, one audio candidate against two in the other
    // lists, no control list at all, another port, and a fingerprint that is not hexadecimal. Each
    // alone is enough to withdraw the endpoint.
    for (auto change : std::vector<std::function<void(GameStreamEndpointAdvert&)>>{
             [](auto& e) { e.addresses.clear(); }, [](auto& e) { e.videoCandidates = QStringList(); },
             [](auto& e) { e.audioCandidates->removeLast(); }, [](auto& e) { e.controlCandidates.reset(); },
             [](auto& e) { e.port = 47990; }, [](auto& e) { e.certificateSha256 = QStringLiteral("zz"); }}) {
        GameStreamEndpointAdvert incomplete = complete;
        change(incomplete);
        const QString json = hostRegistrationWithGameStreamEndpoint(remembered, incomplete).toJson();
        EXPECT_TRUE(json.contains(R"("gamestream_addresses":[],"gamestream_port":null,"gamestream_cert_sha256":null)"))
            << json.toStdString();
    }
    // An envelope of another type is returned as it was, so the function can be applied to
    // whichever registration is remembered, host or viewer.
    const SignalingEnvelope viewer = buildRegisterViewerMessage("i", "Mac", "d");
    EXPECT_EQ(hostRegistrationWithGameStreamEndpoint(viewer, complete), viewer);
}

// A frame that fails to decode may contain secrets, so the error gives its size and none of its
// text.
TEST(SignalingMessages, FramesThatDoNotDecodeAreDescribedWithoutTheirContent) {
    // A missing payload is no error, and neither is a missing type, which decodes as an empty
    // string. Only a value of the wrong kind is refused.
    EXPECT_EQ(decodeSignalingFrame(R"({"type":"Pong"})")->type, QStringLiteral("Pong"));
    EXPECT_EQ(decodeSignalingFrame(R"({"payload":{"a":1}})")->type, QString());
    // Covers an array at the top level, text that is not JSON, a numeric type, an array as
    // payload, and known message types whose fields have the wrong kind. The last two show that
    // the fields of Error and RequestLogs are checked while decoding.
    for (const QString& frame :
         {QStringLiteral("[1]"), QStringLiteral("token=secret é"), QStringLiteral(R"({"type":5})"),
          QStringLiteral(R"({"type":"X","payload":[]})"), QStringLiteral(R"({"type":"Error","payload":{"code":7}})"),
          QStringLiteral(R"({"type":"RequestLogs","payload":{"upload_url":{}}})")}) {
        const auto decoded = decodeSignalingFrame(frame);
        ASSERT_FALSE(decoded.has_value()) << frame.toStdString();
        // The size is counted in UTF-8 bytes: "token=secret é" has 14 characters but is reported
        // as 15 bytes.
        EXPECT_EQ(decoded.error(),
                  QStringLiteral("Failed to parse signaling message; bytes=%1").arg(frame.toUtf8().size()));
    }
    // When the size is not known the text ends before the bytes part instead of reporting zero.
    EXPECT_EQ(safeSignalingParseFailureDiagnostic(std::nullopt), QStringLiteral("Failed to parse signaling message"));
    // Ids are trimmed before use. One that is blank after trimming, or that is not a string,
    // counts as absent.
    EXPECT_EQ(acceptedSignalingRegistrationDeviceId(object(R"({"device_id":"  d1 "})")), QStringLiteral("d1"));
    EXPECT_FALSE(acceptedSignalingRegistrationClientId(object(R"({"client_id":"  "})")));
    EXPECT_FALSE(acceptedSignalingRegistrationClientId(object(R"({"client_id":3})")));
}

// The cache behaves as a queue with a fixed limit, where a new message pushes out the oldest.
TEST(SignalingMessages, BoundedCachesKeepTheNewest) {
    QList<SignalingMessage> cache;
    // Five messages go into room for four, so "0" is dropped and "1" to "4" remain, oldest first.
    for (int i = 0; i < 5; ++i) cacheBoundedSignalingMessage(cache, {QString::number(i), {}}, 4);
    ASSERT_EQ(cache.size(), 4);
    EXPECT_EQ(cache.front().type, QStringLiteral("1"));
    EXPECT_EQ(cache.back().type, QStringLiteral("4"));
    // A limit of zero changes nothing: the message is not added, and the four already cached are
    // not trimmed away.
    cacheBoundedSignalingMessage(cache, {}, 0);
    EXPECT_EQ(cache.size(), 4);
}

// The scheme of the service address decides the socket's scheme, and scheme and host together
// decide whether a token may be put into the query.
TEST(SignalingMessages, TheSocketAddressCarriesTheTokenOnlyWhereItIsSafe) {
    // "+" and "/" must be percent-encoded, since a bare "+" in a query is often read as a space
    // and would change the token. The dot needs no encoding.
    EXPECT_EQ(signalingSocketUrl("https://service.example", QStringLiteral("a.b+c/d"))->toString(QUrl::FullyEncoded),
              QStringLiteral("wss://service.example/ws?token=a.b%2Bc%2Fd"));
    // Plain ws may carry the token here because the host is the loopback address, so the token
    // does not leave the machine.
    EXPECT_EQ(signalingSocketUrl("http://127.0.0.1:8080", QStringLiteral("t"))->toString(),
              QStringLiteral("ws://127.0.0.1:8080/ws?token=t"));
    // For a remote host without TLS no address is returned at all, rather than one with the token
    // left out. The same host without a token is accepted in the next check.
    EXPECT_FALSE(signalingSocketUrl("http://service.example", QStringLiteral("t")));
    EXPECT_EQ(signalingSocketUrl("http://service.example", std::nullopt)->toString(),
              QStringLiteral("ws://service.example/ws"));
    // The form for display takes no token and adds just the path.
    EXPECT_EQ(signalingSocketDisplayUrl("wss://service.example"), QStringLiteral("wss://service.example/ws"));
    EXPECT_TRUE(isTlsProtectedSignalingUrl("wss://x"));
    EXPECT_FALSE(isTlsProtectedSignalingUrl("http://x"));
    // The delay is 2 to the power of the attempt, in seconds, held between 1 and 30. Attempts -1
    // and 0 both give 1, attempt 4 gives 16, and attempt 5 would give 32 and is cut to 30.
    std::vector<long long> delays;
    for (int attempt = -1; attempt < 8; ++attempt) delays.push_back(signalingReconnectDelay(attempt).count());
    EXPECT_EQ(delays, (std::vector<long long>{1, 1, 2, 4, 8, 16, 30, 30, 30}));
    // Doubling 1000 times would overflow an integer, so the limit has to hold for large attempt
    // numbers too.
    EXPECT_EQ(signalingReconnectDelay(1000).count(), 30);
}

}  // namespace
}  // namespace lumaris::app
