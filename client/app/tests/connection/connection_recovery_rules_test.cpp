/*
 * Checks the rules that decide what a connection does after GameStream fails, and which server
 * errors belong to a direct connect attempt. Each rule is called as a plain function on literal
 * values, with no harness, clock or network, so the tests share no state and can run in any order.
 * Where a rule has many combinations, one loop walks a table of inputs with the expected answer
 * beside them, and a new case is one more row.
 */
#include <gtest/gtest.h>

#include "connection/connection_recovery_rules.hpp"
#include "connection/direct_connect_error_match.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

TEST(ConnectionRecoveryRules, AFallbackReasonTravelsAsOneBoundedLine) {
    EXPECT_EQ(gameStreamFallbackReasonForWire(QStringLiteral("  launch\tfailed:\n\n host  busy ")),
              QStringLiteral("launch failed: host busy"));
    // A reason made only of whitespace counts as no reason at all, so the receiver gets the fixed
    // text and never an empty line.
    EXPECT_EQ(gameStreamFallbackReasonForWire(QStringLiteral(" \n\t ")), QStringLiteral("GameStream unavailable"));
    EXPECT_EQ(gameStreamFallbackReasonForWire(std::nullopt), QStringLiteral("GameStream unavailable"));
    // Exactly 240 characters pass untouched. At 300 the text is cut to 239 and the ellipsis takes
    // the last place, so the mark counts towards the limit.
    EXPECT_EQ(gameStreamFallbackReasonForWire(QString(240, u'x')), QString(240, u'x'));
    const QString cut = gameStreamFallbackReasonForWire(QString(300, u'x'));
    EXPECT_EQ(cut, QString(239, u'x') + QStringLiteral("…"));
    EXPECT_EQ(cut.size(), 240);
}

TEST(ConnectionRecoveryRules, RecoveryQualityStartsAtTheCurrentFiguresWithinTheTargets) {
    struct Case {
        int currentBitrate, currentFps, targetBitrate, targetFps;
        GameStreamRecoveryQuality quality;
    };
    // Expected figures read: starting bitrate, highest bitrate, starting frame rate, highest frame
    // rate. A current 30000 above a target of 20000 starts at 20000. Targets of 200000 and 240 are
    // held to 100000 and 120, and zeros are raised to 1, so a target of 0 pulls a current 5 down
    // to 1.
    const Case cases[] = {
        {8000, 50, 20000, 60, {8000, 20000, 50, 60}},
        {30000, 90, 20000, 60, {20000, 20000, 60, 60}},
        {0, 0, 200000, 240, {1, 100000, 1, 120}},
        {5, 5, 0, 0, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gameStreamRecoveryQuality(c.currentBitrate, c.currentFps, c.targetBitrate, c.targetFps), c.quality);
    }
}

// A fresh authorisation uses what the session's own connect used: the target's credential, else its
// device with the PIN it was given, or with none for a device that needed none.
TEST(ConnectionRecoveryRules, TheFallbackCredentialIsWhatTheSessionsOwnConnectUsed) {
    const QString device = QStringLiteral("device-1");
    // Names another device than the target does, so a credential rebuilt from the target's device
    // id could not pass for this one.
    const HostDevicePinCredential own{QStringLiteral("device-2"), std::nullopt};
    struct Case {
        const char* name;
        DeviceInfo target;
        std::optional<HostDevicePinCredential> credential;
    };
    const Case cases[] = {
        {"a PIN", {.deviceId = device, .reconnectPin = QStringLiteral("123456")}, {{device, QStringLiteral("123456")}}},
        {"no PIN", {.deviceId = device}, {{device, std::nullopt}}},
        {"an empty PIN is none", {.deviceId = device, .reconnectPin = QString()}, {{device, std::nullopt}}},
        {"the target's own credential",
         {.deviceId = device, .reconnectPin = QStringLiteral("123456"), .reauthorizationCredential = own},
         own},
        {"no device to reach", {.reconnectPin = QStringLiteral("123456")}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(webRtcFallbackCredentialFor(c.target), c.credential) << c.name;
}

TEST(ConnectionRecoveryRules, AChangedOrUnknownViewerIdentityNeedsReauthorization) {
    EXPECT_FALSE(gameStreamFallbackNeedsPeerReauthorization(QStringLiteral("v1"), QStringLiteral("v1")));
    EXPECT_TRUE(gameStreamFallbackNeedsPeerReauthorization(QStringLiteral("v1"), QStringLiteral("v2")));
    EXPECT_TRUE(gameStreamFallbackNeedsPeerReauthorization(std::nullopt, QStringLiteral("v1")));
    // Two empty identities are equal, yet they prove nothing about the viewer, so equality alone
    // is not enough.
    EXPECT_TRUE(gameStreamFallbackNeedsPeerReauthorization(QString(), QString()));
}

TEST(DirectConnectErrorMatch, ARequestIdDecidesAloneElseSessionAndPeerMustBothMatch) {
    const std::optional<QString> host = QStringLiteral("host-1");
    const std::optional<QString> request = QStringLiteral("request-1");
    const std::optional<QString> session = QStringLiteral("session-1");
    struct Case {
        const char* name;
        QJsonObject payload;
        bool matches;
    };
    // A textual request id settles the matter even when session and peer would say otherwise, as
    // the second row shows. A request id of 5 is not text and is passed over, leaving session and
    // peer to decide. The peer is read from peer_id first, so a wrong peer_id is not made good by
    // a correct host_id.
    const Case cases[] = {
        {"own request", {{"request_id", "request-1"}}, true},
        {"other request, own session",
         {{"request_id", "request-2"}, {"session_id", "session-1"}, {"peer_id", "host-1"}},
         false},
        {"session and peer", {{"session_id", "session-1"}, {"peer_id", "host-1"}}, true},
        {"session and host_id", {{"session_id", "session-1"}, {"host_id", "host-1"}}, true},
        {"session and target_id", {{"session_id", "session-1"}, {"target_id", "host-1"}}, true},
        {"peer_id before host_id", {{"session_id", "session-1"}, {"peer_id", "host-2"}, {"host_id", "host-1"}}, false},
        {"other session", {{"session_id", "session-2"}, {"peer_id", "host-1"}}, false},
        {"no peer", {{"session_id", "session-1"}}, false},
        {"nothing", {{"code", "internal"}}, false},
        {"request id not text", {{"request_id", 5}, {"session_id", "session-1"}, {"peer_id", "host-1"}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(directConnectErrorMatchesAttempt(c.payload, host, request, session), c.matches) << c.name;
    }
    // The payload that matches in the table fails here, because an attempt without a session of
    // its own has nothing to compare.
    EXPECT_FALSE(directConnectErrorMatchesAttempt({{"session_id", "session-1"}, {"peer_id", "host-1"}}, host, request,
                                                  std::nullopt))
        << "no accepted session yet";
}

}  // namespace
}  // namespace lumaris::app
