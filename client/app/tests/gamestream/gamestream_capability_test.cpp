/*
 * Tests how an authenticated endpoint from signaling becomes a launch capability and how that
 * capability is used. Installing validates the fields in a fixed order, normalises them and stamps
 * the result with the steady clock; later requests check its identity and age. Further tests cover
 * the query and URL that carry the identity, the list of UDP targets and the comparison of a
 * certificate with its pin. Time comes from a fake clock, so the limits are tested to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "fake_clock.hpp"
#include "gamestream/gamestream_capability.hpp"
#include "gamestream/gamestream_tls_pin.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// 43 characters of 6 bits are what unpadded base64url needs for 256 bits. Both special characters,
// - and _, occur in it.
const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");
// 64 hex digits, the length of a SHA-256 digest, already in the lower-case form in which pins are
// stored.
const QString kPin = QString(64, u'a');

class GameStreamCapabilityTest : public ::testing::Test {
protected:
    qint64 nowMs() const { return clock.now().toMSecsSinceEpoch(); }

    // Valid in each field, so a test that changes one field knows what caused a refusal. The HTTPS
    // port and controlViaSignaling keep their defaults.
    GameStreamAuthenticatedEndpoint endpoint() const {
        return {.certificateSha256 = kPin,
                .expiresAtMs = nowMs() + 60000,
                .hostClientId = QStringLiteral("host-1"),
                .launchToken = kToken,
                .signalingSessionId = QStringLiteral("session-1"),
                .udpTargets = {{QStringLiteral("192.0.2.7"), 47998, 48000, 47999}},
                .viewerClientId = QStringLiteral("viewer-1")};
    }

    testing::FakeClock clock;
};

TEST_F(GameStreamCapabilityTest, AnEndpointIsCheckedFieldByFieldInOrder) {
    struct Case {
        const char* name;
        // Applied to a fresh endpoint, so the cases do not build on one another.
        std::function<void(GameStreamAuthenticatedEndpoint&)> change;
        QString error;
    };
    // The expected texts are complete messages; those for other fields mostly quote the refused
    // value, those for the token do not. The tokens with a blank or with padding still have 43
    // characters, so the length alone cannot reject them. The one with a newline has 44, and a
    // pattern ending in $ could let it through.
    const Case cases[] = {
        {"viewer id with a slash", [](auto& e) { e.viewerClientId = QStringLiteral("viewer/1"); },
         QStringLiteral("viewerClientId: must be a bounded signaling client identifier: viewer/1")},
        {"viewer id of 129 characters", [](auto& e) { e.viewerClientId = QString(129, u'v'); },
         QStringLiteral("viewerClientId: must be a bounded signaling client identifier: ") + QString(129, u'v')},
        {"blank host id", [](auto& e) { e.hostClientId = QStringLiteral("  "); },
         QStringLiteral("hostClientId: must be a bounded signaling host identifier:   ")},
        {"blank session", [](auto& e) { e.signalingSessionId = QStringLiteral(" \t"); },
         QStringLiteral("signalingSessionId: must not be empty")},
        {"token with a trailing blank", [](auto& e) { e.launchToken = kToken.mid(1) + u' '; },
         QStringLiteral("launchToken: must be a 256-bit base64url capability")},
        {"token with a leading blank", [](auto& e) { e.launchToken = u' ' + kToken.mid(1); },
         QStringLiteral("launchToken: must be a 256-bit base64url capability")},
        {"token with a trailing newline", [](auto& e) { e.launchToken = kToken + u'\n'; },
         QStringLiteral("launchToken: must be a 256-bit base64url capability")},
        {"token of 44 characters", [](auto& e) { e.launchToken = kToken + u'A'; },
         QStringLiteral("launchToken: must be a 256-bit base64url capability")},
        {"token with padding", [](auto& e) { e.launchToken = kToken.left(42) + u'='; },
         QStringLiteral("launchToken: must be a 256-bit base64url capability")},
        {"pin of 63 digits", [](auto& e) { e.certificateSha256 = QString(63, u'a'); },
         QStringLiteral("certificateSha256: must be a SHA-256 certificate fingerprint: ") + QString(63, u'a')},
        {"pin with a colon", [](auto& e) { e.certificateSha256 = QString(62, u'a') + QStringLiteral(":a"); },
         QStringLiteral("certificateSha256: must be a SHA-256 certificate fingerprint: ") + QString(62, u'a') +
             QStringLiteral(":a")},
        {"port 0", [](auto& e) { e.hostNvhttpsPort = 0; },
         QStringLiteral("hostNvhttpsPort: must be a valid TCP port: 0")},
        {"port 65536", [](auto& e) { e.hostNvhttpsPort = 65536; },
         QStringLiteral("hostNvhttpsPort: must be a valid TCP port: 65536")},
        {"bad UDP candidate",
         [](auto& e) {
             // The ports are valid, so the host name, which is not an IPv4 address, is what gets
             // refused.
             e.udpTargets = {{QStringLiteral("host.example"), 1, 2, 3}};
         },
         QStringLiteral("candidates: must contain valid IPv4 video/audio/control endpoints: host.example:1/2/3")},
        {"the first failure wins",
         [](auto& e) {
             // Both fields are invalid but the host id is checked before the port, so only its
             // message appears.
             e.hostClientId = QString();
             e.hostNvhttpsPort = 0;
         },
         QStringLiteral("hostClientId: must be a bounded signaling host identifier")},
    };
    for (const Case& c : cases) {
        auto given = endpoint();
        c.change(given);
        const auto installed = installGameStreamCapability(clock, given);
        ASSERT_FALSE(installed.has_value()) << c.name;
        EXPECT_EQ(installed.error().kind, GameStreamErrorKind::Argument) << c.name;
        EXPECT_EQ(installed.error().message, c.error) << c.name;
        // These 40 characters occur in each altered token above as well as in the valid one, so
        // the check catches a message that quotes any of them.
        EXPECT_FALSE(installed.error().message.contains(kToken.mid(1, 40))) << c.name;
    }
}

TEST_F(GameStreamCapabilityTest, AnAcceptedEndpointIsStoredNormalised) {
    auto given = endpoint();
    // Surrounding blanks are trimmed, while the inner -, :, . and _ are permitted and must
    // survive.
    given.viewerClientId = QStringLiteral("  viewer-1:a.b_c ");
    // The pin is trimmed and turned to lower case, so later comparisons can rely on one spelling.
    given.certificateSha256 = QStringLiteral(" ") + QString(64, u'A') + QStringLiteral("\t");
    given.hostNvhttpsPort = 48989;
    given.controlViaSignaling = true;
    const auto installed = installGameStreamCapability(clock, given);
    ASSERT_TRUE(installed.has_value()) << installed.error().message.toStdString();
    EXPECT_EQ(installed->uniqueId, QStringLiteral("viewer-1:a.b_c"));
    EXPECT_EQ(installed->certificatePin, QString(64, u'a'));
    EXPECT_EQ(installed->httpsPort, 48989);
    EXPECT_TRUE(installed->relay);
    EXPECT_EQ(installed->launchToken.toQString(), kToken);
    // The age is measured from this steady time, which does not jump when the wall clock is set.
    EXPECT_EQ(installed->installedAt, clock.steadyNow());
}

TEST_F(GameStreamCapabilityTest, TheExpiryMayLieWithinTheClockSkewBound) {
    const qint64 now = nowMs();
    // The window is closed at the top and open at the bottom: 420,000 ms ahead passes and 420,001
    // does not, 299,999 ms ago passes and 300,000 does not.
    for (const qint64 accepted : {now + 420000, now - 299999, now, now + 60000}) {
        EXPECT_TRUE(isPlausibleGameStreamCapabilityExpiry(clock, accepted)) << accepted - now;
    }
    for (const qint64 refused : {now + 420001, now - 300000, qint64(0)}) {
        EXPECT_FALSE(isPlausibleGameStreamCapabilityExpiry(clock, refused)) << refused - now;
    }
    // The same lower limit through the installer, which must refuse the endpoint and quote the
    // expiry it was given.
    auto stale = endpoint();
    stale.expiresAtMs = now - 300000;
    EXPECT_EQ(installGameStreamCapability(clock, stale).error().message,
              QStringLiteral("expiresAtMs: launch capability is stale or outside the clock-skew bound: %1")
                  .arg(now - 300000));
}

TEST_F(GameStreamCapabilityTest, ACapabilityServesRequestsForTwoMinutes) {
    const auto capability = installGameStreamCapability(clock, endpoint());
    ASSERT_TRUE(capability.has_value());
    // Exactly 120 s is still fresh and one millisecond more is not. endpoint() sets its expiry
    // just 60 s ahead, so that field does not shorten the two minutes, which count from
    // installation.
    clock.advance(120s);
    EXPECT_TRUE(requireFreshLaunchCapability(clock, *capability).has_value());
    clock.advance(1ms);
    EXPECT_EQ(requireFreshLaunchCapability(clock, *capability).error().message,
              QStringLiteral("GameStream launch capability expired"));
    EXPECT_TRUE(requireLaunchIdentity(*capability).has_value()) << "the identity alone does not age";

    // A unique id alone does not make a capability. Both checks report it as not configured, so
    // the freshness check must look for the identity before it looks at the age.
    GameStreamCapability unset{.uniqueId = QStringLiteral("0123456789abcdef")};
    for (const auto& refused : {requireLaunchIdentity(unset), requireFreshLaunchCapability(clock, unset)}) {
        EXPECT_EQ(refused.error().message,
                  QStringLiteral("Authenticated GameStream signaling capability is not configured"));
    }
}

TEST_F(GameStreamCapabilityTest, TheIdentityLeadsTheQueryAndParametersReplaceItInPlace) {
    // The uniqueid parameter overwrites the value in the first position instead of being appended,
    // so the key occurs once and the order of the identity fields holds. The index parameter is
    // new and goes to the end.
    const GameStreamControlQuery query = authenticatedControlQuery(
        QStringLiteral("viewer"), QStringLiteral("host"), kToken,
        {{QStringLiteral("index"), QStringLiteral("1")}, {QStringLiteral("uniqueid"), QStringLiteral("other")}});
    EXPECT_EQ(query, (GameStreamControlQuery{
                         {"uniqueid", "other"}, {"hostid", "host"}, {"launch_token", kToken}, {"index", "1"}}));

    // The values contain characters with a meaning in a URL. The & must become %26, or the value
    // would be split into two parameters; the blank becomes %20 and not a plus sign.
    const QUrl url = buildGameStreamNvhttpsUri(QStringLiteral("192.0.2.7"), QStringLiteral("host 1"), kToken,
                                               {{QStringLiteral("mode"), QStringLiteral("1920x1080x60")},
                                                {QStringLiteral("punchvideo"), QStringLiteral("[2001:db8::1]:5&6")}},
                                               QStringLiteral("/launch"), 47989, QStringLiteral("viewer"));
    EXPECT_EQ(url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://192.0.2.7:47989/launch?uniqueid=viewer&hostid=host%201&launch_token=") + kToken +
                  QStringLiteral("&mode=1920x1080x60&punchvideo=%5B2001%3Adb8%3A%3A1%5D%3A5%266"));
    // Decoding must give back the original address, which rules out double encoding.
    EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("punchvideo"), QUrl::FullyDecoded),
              QStringLiteral("[2001:db8::1]:5&6"));
}

TEST(GameStreamUdpTargets, UpToFourDistinctTargetsAreKept) {
    using Target = GameStreamUdpTarget;
    // The repeated first target is kept once and does not use up a place, so the next three fill
    // the limit of four. The last entry is invalid, and success shows that the list is not read
    // beyond the fourth kept target.
    const auto normalized = normalizeGameStreamUdpTargets({
        {"192.0.2.1", 47998, 48000, 47999},
        {"192.0.2.1", 47998, 48000, 47999},
        {"198.51.100.2", 40000, 40002, 40001},
        {"10.0.0.3", 1, 2, 3},
        {"10.0.0.4", 65535, 65534, 65533},
        {"not examined", 0, 0, 0},
    });
    ASSERT_TRUE(normalized.has_value()) << normalized.error().message.toStdString();
    EXPECT_EQ(*normalized, (std::vector<Target>{{"192.0.2.1", 47998, 48000, 47999},
                                                {"198.51.100.2", 40000, 40002, 40001},
                                                {"10.0.0.3", 1, 2, 3},
                                                {"10.0.0.4", 65535, 65534, 65533}}));
    // Covers a port on each side of 1 to 65,535, an address with three parts, a part above 255, an
    // IPv6 address and a leading blank. The blank is refused here, not trimmed as it is for ids
    // and pins.
    for (const Target& invalid :
         {Target{"192.0.2.1", 0, 2, 3}, Target{"192.0.2.1", 1, 65536, 3}, Target{"192.0.2", 1, 2, 3},
          Target{"192.0.2.256", 1, 2, 3}, Target{"2001:db8::1", 1, 2, 3}, Target{" 192.0.2.1", 1, 2, 3}}) {
        const auto refused = normalizeGameStreamUdpTargets({invalid});
        ASSERT_FALSE(refused.has_value()) << invalid.host.toStdString();
        EXPECT_TRUE(refused.error().message.startsWith(
            QStringLiteral("candidates: must contain valid IPv4 video/audio/control endpoints: ")));
    }
    // Host and control port identify a target, so port 3 cannot belong to two different video and
    // audio pairs. The message names the second entry, where the conflict shows.
    EXPECT_EQ(normalizeGameStreamUdpTargets({{"192.0.2.1", 1, 2, 3}, {"192.0.2.1", 4, 5, 3}}).error().message,
              QStringLiteral("candidates: maps one control endpoint to conflicting media endpoints: 192.0.2.1:4/5/3"));
}

TEST(GameStreamTlsPin, ThePinIsTheDigestOfTheDerCertificate) {
    const QByteArray der("certificate bytes");
    const QString digest = gameStreamSha256Hex(der);
    EXPECT_EQ(gameStreamSha256Hex(QByteArray()),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_TRUE(gameStreamPinMatchesDer(der, digest));
    // The pin is trimmed and compared without regard to case.
    EXPECT_TRUE(gameStreamPinMatchesDer(der, QStringLiteral("  ") + digest.toUpper()));
    EXPECT_FALSE(gameStreamPinMatchesDer(der + 'x', digest));
    // A prefix of the right digest is not enough, and neither is an empty pin, which must not be
    // read as "accept everything".
    EXPECT_FALSE(gameStreamPinMatchesDer(der, digest.left(63)));
    EXPECT_FALSE(gameStreamPinMatchesDer(der, QString()));
}

}  // namespace
}  // namespace lumaris::app
