/*
 * Tests the parser that turns a JSON endpoint record into an optional DirectGameStreamEndpoint,
 * along with the UDP target parser and the two address helpers near it. The record tests share one
 * pattern: build a valid record, change one field, parse it against the same fake clock and
 * compare the result. Broken identity, port, digest, token or expiry fields reject the whole
 * record, while bad UDP candidates only shrink the target list. The address helper tests need
 * neither a record nor a clock and run as plain tables of input and expected output.
 */
#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>

#include "connection/direct_gamestream_endpoint.hpp"
#include "connection/gamestream_address.hpp"
#include "fake_clock.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

// Exactly 43 characters long. The token cases depend on this length, because left(42) is one short
// and left(42) plus '=' is 43 again, so the second can fail only for its character.
const QString kToken = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFG");

// The three lists are parallel: index i of video, audio and control together describes one target.
QJsonObject candidates(const QJsonArray& video, const QJsonArray& audio, const QJsonArray& control) {
    return {{QStringLiteral("video"), video}, {QStringLiteral("audio"), audio}, {QStringLiteral("control"), control}};
}

// `count` candidates on 10.0.0.<n>: the host's local one, its UPnP mapping, its STUN reflexive one...
QJsonObject candidatesOnHosts(int count) {
    QJsonArray video, audio, control;
    // Counting from 1 makes the last octet the candidate's position, so a test can tell from the
    // host alone whether order was kept.
    for (int n = 1; n <= count; ++n) {
        const QString host = QStringLiteral("10.0.0.%1").arg(n);
        video.append(host + QStringLiteral(":47998"));
        audio.append(host + QStringLiteral(":48000"));
        control.append(host + QStringLiteral(":47999"));
    }
    return candidates(video, audio, control);
}

class DirectGameStreamEndpointTest : public ::testing::Test {
protected:
    // Builds a fresh record on each call, so a test may change its copy freely. The expiry lies 60
    // s after the fake clock's time, which keeps the record valid whatever the real date is.
    QJsonObject record() const {
        return {{QStringLiteral("host_client_id"), QStringLiteral("host-1")},
                {QStringLiteral("session_id"), QStringLiteral("session-1")},
                {QStringLiteral("request_id"), QStringLiteral("request-1")},
                {QStringLiteral("addresses"), QJsonArray{QStringLiteral("192.168.1.20")}},
                {QStringLiteral("port"), 47989},
                {QStringLiteral("certificate_sha256"), QString(64, u'a')},
                {QStringLiteral("launch_token"), kToken},
                {QStringLiteral("expires_at_ms"), clock.now().toMSecsSinceEpoch() + 60000},
                {QStringLiteral("udp_candidates"), candidatesOnHosts(1)}};
    }

    std::optional<DirectGameStreamEndpoint> parse(const QJsonObject& payload) const {
        return parseDirectGameStreamEndpoint(clock, payload);
    }

    // Both record() and parse() read this clock. The expiry offsets mean something only while the
    // two share it.
    testing::FakeClock clock;
};

TEST_F(DirectGameStreamEndpointTest, AValidRecordCarriesTheGrantAndTheHostsRoutes) {
    QJsonObject payload = record();
    // The digest goes in as upper case and is expected back as lower case, so this one test shows
    // both that capitals are accepted and that they are normalised.
    payload[QStringLiteral("certificate_sha256")] = QString(64, u'A');
    const auto endpoint = parse(payload);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->hostClientId, QStringLiteral("host-1"));
    EXPECT_EQ(endpoint->sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(endpoint->requestId, QStringLiteral("request-1"));
    EXPECT_EQ(endpoint->addresses, QStringList{QStringLiteral("192.168.1.20")});
    EXPECT_EQ(endpoint->port, 47989);
    EXPECT_EQ(endpoint->certificateSha256, QString(64, u'a')) << "stored lower-cased";
    EXPECT_EQ(endpoint->launchToken.toQString(), kToken);
    // The ports stand in the order video, audio, control, which is not numeric order: 47998,
    // 48000, 47999.
    EXPECT_EQ(endpoint->udpTargets, (std::vector<GameStreamUdpTarget>{{"10.0.0.1", 47998, 48000, 47999}}));
}

TEST_F(DirectGameStreamEndpointTest, EveryBrokenRuleRejectsTheRecord) {
    const qint64 now = clock.now().toMSecsSinceEpoch();
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
    };
    // Each case breaks one field and leaves the rest valid, so a rejection points to that field.
    // The expiry cases sit on both sides of the clock, 301 s behind and 421 s ahead, while the
    // fractional one is near enough to now that only its half millisecond can be at fault.
    const Case cases[] = {
        {"no host", [](QJsonObject& r) { r.remove(QStringLiteral("host_client_id")); }},
        {"host with a space", [](QJsonObject& r) { r[QStringLiteral("host_client_id")] = QStringLiteral("host 1"); }},
        {"host of 129 characters", [](QJsonObject& r) { r[QStringLiteral("host_client_id")] = QString(129, u'h'); }},
        {"session not text", [](QJsonObject& r) { r[QStringLiteral("session_id")] = 5; }},
        {"request with a slash", [](QJsonObject& r) { r[QStringLiteral("request_id")] = QStringLiteral("a/b"); }},
        {"port 47990", [](QJsonObject& r) { r[QStringLiteral("port")] = 47990; }},
        {"no port", [](QJsonObject& r) { r.remove(QStringLiteral("port")); }},
        {"port as text", [](QJsonObject& r) { r[QStringLiteral("port")] = QStringLiteral("47989"); }},
        {"addresses not a list", [](QJsonObject& r) { r[QStringLiteral("addresses")] = QStringLiteral("10.0.0.5"); }},
        {"only unusable addresses",
         [](QJsonObject& r) {
             // The list itself is well formed and not empty, but each entry fails for its own
             // reason: IPv6, port 0, a name, a number. With nothing left to connect to, the record
             // is refused.
             r[QStringLiteral("addresses")] =
                 QJsonArray{QStringLiteral("::1"), QStringLiteral("10.0.0.5:0"), QStringLiteral("host.example"), 7};
         }},
        {"digest of 63 digits", [](QJsonObject& r) { r[QStringLiteral("certificate_sha256")] = QString(63, u'a'); }},
        {"digest not hex", [](QJsonObject& r) { r[QStringLiteral("certificate_sha256")] = QString(64, u'g'); }},
        {"token of 42 characters", [](QJsonObject& r) { r[QStringLiteral("launch_token")] = kToken.left(42); }},
        {"token with padding", [](QJsonObject& r) { r[QStringLiteral("launch_token")] = kToken.left(42) + u'='; }},
        {"no expiry", [](QJsonObject& r) { r.remove(QStringLiteral("expires_at_ms")); }},
        {"expiry 301 s ago", [now](QJsonObject& r) { r[QStringLiteral("expires_at_ms")] = now - 301000; }},
        {"expiry 421 s ahead", [now](QJsonObject& r) { r[QStringLiteral("expires_at_ms")] = now + 421000; }},
        {"fractional expiry", [now](QJsonObject& r) { r[QStringLiteral("expires_at_ms")] = now + 0.5; }},
    };
    // Without this check, a base record that had become invalid would make each rejection below
    // pass for the wrong reason.
    ASSERT_TRUE(parse(record()));
    for (const Case& c : cases) {
        QJsonObject payload = record();
        c.change(payload);
        EXPECT_FALSE(parse(payload)) << c.name;
    }
}

TEST_F(DirectGameStreamEndpointTest, AddressesKeepTheFirstTwoUsableOnesInOrder) {
    struct Case {
        const char* name;
        QJsonArray addresses;
        QStringList kept;
    };
    const Case cases[] = {
        {"three valid", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}},
        {"duplicates removed", {"10.0.0.1", "10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
        {"own port 1 kept, port 0 dropped", {"10.0.0.5:0", "10.0.0.5:1"}, {"10.0.0.5:1"}},
        {"IPv6 and names dropped", {"::1", "[::1]:47989", "nas.local", "10.0.0.9"}, {"10.0.0.9"}},
        {"non-text skipped", {7, QJsonValue::Null, "10.0.0.4"}, {"10.0.0.4"}},
        {"port out of range dropped", {"10.0.0.5:65536", "10.0.0.6:65535"}, {"10.0.0.6:65535"}},
    };
    for (const Case& c : cases) {
        QJsonObject payload = record();
        payload[QStringLiteral("addresses")] = c.addresses;
        const auto endpoint = parse(payload);
        // Each list above has at least one usable address, so the record must parse. The assertion
        // also guards the dereference that follows.
        ASSERT_TRUE(endpoint) << c.name;
        EXPECT_EQ(endpoint->addresses, c.kept) << c.name;
    }
}

TEST_F(DirectGameStreamEndpointTest, UdpCandidatesTakeOneToFourTargetsInTheHostsOrder) {
    for (int count = 1; count <= 4; ++count) {
        const auto targets = parseGameStreamUdpTargets(candidatesOnHosts(count));
        // Stops the test on a wrong size, since the loop below indexes targets up to count.
        ASSERT_EQ(targets.size(), static_cast<std::size_t>(count)) << count << " candidate(s)";
        for (int n = 0; n < count; ++n) {
            EXPECT_EQ(targets[n], (GameStreamUdpTarget{QStringLiteral("10.0.0.%1").arg(n + 1), 47998, 48000, 47999}));
        }
    }
}

TEST_F(DirectGameStreamEndpointTest, MalformedUdpCandidatesYieldNoTargetsOrSkipTheirIndex) {
    const QJsonArray one{"10.0.0.1:47998"};
    struct Case {
        const char* name;
        // Held as a QJsonValue rather than an object so that a case can also supply an array, or
        // Undefined, which is what QJsonObject returns for a key it lacks.
        QJsonValue candidates;
        std::vector<GameStreamUdpTarget> targets;
    };
    const Case cases[] = {
        {"absent", QJsonValue::Undefined, {}},
        {"not a map", QJsonArray{}, {}},
        {"five entries", candidatesOnHosts(5), {}},
        {"unequal lengths",
         candidates({"10.0.0.1:47998", "10.0.0.2:47998"}, {"10.0.0.1:48000"}, {"10.0.0.1:47999", "10.0.0.2:47999"}),
         {}},
        {"a list missing", QJsonObject{{QStringLiteral("video"), one}, {QStringLiteral("audio"), one}}, {}},
        {"hosts differ at one index",
         candidates({"10.0.0.1:47998", "10.0.0.2:47998"}, {"10.0.0.9:48000", "10.0.0.2:48000"},
                    {"10.0.0.1:47999", "10.0.0.2:47999"}),
         {{"10.0.0.2", 47998, 48000, 47999}}},
        {"port missing at one index",
         candidates({"10.0.0.1", "10.0.0.2:47998"}, {"10.0.0.1:48000", "10.0.0.2:48000"},
                    {"10.0.0.1:47999", "10.0.0.2:47999"}),
         {{"10.0.0.2", 47998, 48000, 47999}}},
        {"a name instead of an address", candidates({"nas.local:47998"}, {"nas.local:48000"}, {"nas.local:47999"}), {}},
        {"one control endpoint with two media sets",
         candidates({"10.0.0.1:47998", "10.0.0.1:48998"}, {"10.0.0.1:48000", "10.0.0.1:49000"},
                    {"10.0.0.1:47999", "10.0.0.1:47999"}),
         {}},
    };
    for (const Case& c : cases) {
        QJsonObject payload = record();
        payload[QStringLiteral("udp_candidates")] = c.candidates;
        const auto endpoint = parse(payload);
        ASSERT_TRUE(endpoint) << c.name << ": candidates never reject the record";
        EXPECT_EQ(endpoint->udpTargets, c.targets) << c.name;
    }
}

TEST(GameStreamAddress, SplitsAPortOnlyWhenTheLastColonIsFollowedByAnInteger) {
    struct Case {
        QString address;
        GameStreamHostPort split;
    };
    // The split does not validate. Port -1 passes through, and "::1" breaks at its last colon into
    // host ":" and port 1. When the text after the colon is no integer, or the host would be
    // empty, the whole string stays as the host, colon included, with the default port.
    const Case cases[] = {
        {"10.0.0.5:48989", {"10.0.0.5", 48989}},
        {"10.0.0.5", {"10.0.0.5", 47989}},
        {"10.0.0.5:", {"10.0.0.5:", 47989}},
        {":48989", {":48989", 47989}},
        {"10.0.0.5:http", {"10.0.0.5:http", 47989}},
        {"10.0.0.5:-1", {"10.0.0.5", -1}},
        {"::1", {":", 1}},
    };
    // The second argument is the fallback port, so cases expecting 47989 took no port from the
    // text.
    for (const Case& c : cases) EXPECT_EQ(splitGameStreamAddress(c.address, 47989), c.split) << c.address.toStdString();
}

TEST(GameStreamAddress, PublicHostsExcludeEveryPrivateAndReservedRange) {
    struct Case {
        const char* host;
        bool isPublic;
    };
    const Case cases[] = {
        {"203.0.113.7", true},      {"8.8.8.8", true},      {"100.63.255.255", true},   {"100.128.0.1", true},
        {"172.15.0.1", true},       {"172.32.0.1", true},   {"192.169.0.1", true},      {"223.255.255.255", true},
        {"0.1.2.3", false},         {"10.1.2.3", false},    {"127.0.0.1", false},       {"100.64.0.1", false},
        {"100.127.255.255", false}, {"169.254.1.1", false}, {"172.16.0.1", false},      {"172.31.255.255", false},
        {"192.168.1.20", false},    {"224.0.0.1", false},   {"255.255.255.255", false}, {"nas.local", false},
        {"1.2.3", false},           {"::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPublicGameStreamIpv4Host(QString::fromLatin1(c.host)), c.isPublic) << c.host;
}

}  // namespace
}  // namespace lumaris::app
