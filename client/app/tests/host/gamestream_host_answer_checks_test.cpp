/*
 * Feeds a controller crafted native answers through a scripted host and checks which are refused,
 * with what error, and whether the native host gets stopped. `methodOf` names the native call
 * whose answer is replaced and `perform` triggers that call, so the two must agree for each
 * operation. Each table row has its own harness, which is started and authorized with valid
 * answers before the bad one is installed, unless start itself is tested. The remaining tests
 * cover answers at the accepted limits, outgoing control requests, and the address, identity and
 * name checks called directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "controller_harness.hpp"
#include "host/gamestream_host_checks.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using testing::ControllerHarness;
using testing::ScriptedGameStreamHost;

// Takes the map by value, so the caller's map stays as it was and the changed copy is returned.
ValueMap with(ValueMap map, const char* key, Value value) {
    map.set(key, std::move(value));
    return map;
}

// Changes one field of an otherwise valid endpoint, so a refusal can be put down to that field.
ValueMap endpointWith(const char* key, Value value) {
    return with(ScriptedGameStreamHost::validEndpoint(), key, std::move(value));
}

// Replaces one kind of candidate and keeps the others valid. The rows with one audio entry and
// three control entries mean "fewer" and "more" only while the valid endpoint has two video
// candidates. The lookup is dereferenced unchecked, so that endpoint must contain a candidates
// map.
ValueMap candidatesWith(const char* kind, ValueList list) {
    ValueMap candidates = *ScriptedGameStreamHost::validEndpoint().find("udp_candidates")->asMap();
    candidates.set(kind, std::move(list));
    return endpointWith("udp_candidates", candidates);
}

// The expiry is absolute, computed from the given time: a lifetime of 0 expires at that very
// moment and -1 has already expired. The defaults form an acceptable grant, so a row needs to pass
// only the part it spoils.
ValueMap grant(std::int64_t nowMs, std::int64_t lifetimeMs,
               std::string token = ScriptedGameStreamHost::validLaunchToken(), std::string hostId = "host-1") {
    return {{"success", true}, {"launch_token", token}, {"expires_at_ms", nowMs + lifetimeMs}, {"host_id", hostId}};
}

// Numbers the names from 0, so viewers(17) runs from viewer-0 to viewer-16 without a duplicate.
ValueList viewers(int count) {
    ValueList list;
    for (int index = 0; index < count; ++index) list.emplace_back("viewer-" + std::to_string(index));
    return list;
}

// A new value needs a case in both `methodOf` and `perform`, which otherwise fall through to an
// empty name and an empty response.
enum class Operation { Start, Snapshot, Authorize, SessionSnapshot, Revoke, Control };

// The answer is a function of the time because a grant's expiry depends on the harness clock,
// which doesn't exist until the row runs.
struct CraftedAnswer {
    const char* name;
    Operation operation;
    std::function<Value(std::int64_t nowMs)> answer;
    // Compared as the whole failure text, not as a part of it.
    const char* error;
    // One for an answer that fails the host closed, or a failed start that retires it.
    std::size_t nativeStops;
};

// Many different checks share one message, so the error alone cannot tell which of them refused.
// That is why the rows try to spoil a single property each.
const char* const kIncomplete = "Native macOS GameStream host returned an incomplete endpoint";
const char* const kIncompleteSnapshot = "Native macOS GameStream snapshot was incomplete";
const char* const kInvalidGrant = "Invalid macOS GameStream authorization response";
const char* const kMalformedSessions = "Native macOS GameStream session snapshot was malformed";
const char* const kInvalidControl = "Invalid macOS GameStream control response";

// Adapts a maker that needs no time to the table's signature. The value is built when the answer
// is asked for, so no endpoint is built while the static table is being initialised.
template <typename Make>
std::function<Value(std::int64_t)> fixed(Make make) {
    return [make](std::int64_t) { return Value(make()); };
}

// Rows for start, both snapshots and revoke expect one native stop. Rows for authorize and control
// expect none, since a bad answer there leaves the host serving.
const CraftedAnswer kCraftedAnswers[] = {
    {"start: the port of another block", Operation::Start, fixed([] { return endpointWith("port", 48989); }),
     kIncomplete, 1},
    {"start: the port as text", Operation::Start, fixed([] { return endpointWith("port", "47989"); }), kIncomplete, 1},
    {"start: a digest of 63 digits", Operation::Start,
     fixed([] { return endpointWith("certificate_sha256", std::string(63, 'a')); }), kIncomplete, 1},
    {"start: a digest that is not hex", Operation::Start,
     fixed([] { return endpointWith("certificate_sha256", std::string(63, 'a') + "g"); }), kIncomplete, 1},
    {"start: no addresses", Operation::Start, fixed([] { return endpointWith("addresses", nullptr); }), kIncomplete, 1},
    {"start: five addresses", Operation::Start, fixed([] {
         // Each address is valid by itself and only the count is wrong; four are accepted in the
         // limits test.
         return endpointWith("addresses", ValueList{"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"});
     }),
     kIncomplete, 1},
    {"start: a loopback address", Operation::Start,
     fixed([] { return endpointWith("addresses", ValueList{"127.0.0.1:47989"}); }), kIncomplete, 1},
    {"start: a multicast address", Operation::Start,
     fixed([] { return endpointWith("addresses", ValueList{"239.1.2.3"}); }), kIncomplete, 1},
    {"start: the broadcast address", Operation::Start,
     fixed([] { return endpointWith("addresses", ValueList{"255.255.255.255"}); }), kIncomplete, 1},
    {"start: port 0", Operation::Start, fixed([] { return endpointWith("addresses", ValueList{"192.0.2.2:0"}); }),
     kIncomplete, 1},
    {"start: an address that is no text", Operation::Start, fixed([] {
         // The first entry is valid, so checking only the head of the list would let this through.
         return endpointWith("addresses", ValueList{"192.0.2.2", 5});
     }),
     kIncomplete, 1},
    {"start: no video candidate", Operation::Start, fixed([] {
         // All three lists are empty, so their counts agree and only the lack of candidates is
         // left to refuse.
         ValueMap none{{"video", ValueList{}}, {"audio", ValueList{}}, {"control", ValueList{}}};
         return endpointWith("udp_candidates", none);
     }),
     kIncomplete, 1},
    {"start: five video candidates", Operation::Start, fixed([] {
         // Five in each list keeps the counts equal, leaving the size as the only fault.
         const ValueList five{"192.0.2.2:1", "192.0.2.2:2", "192.0.2.2:3", "192.0.2.2:4", "192.0.2.2:5"};
         ValueMap candidates{{"video", five}, {"audio", five}, {"control", five}};
         return endpointWith("udp_candidates", candidates);
     }),
     kIncomplete, 1},
    {"start: fewer audio than video candidates", Operation::Start,
     fixed([] { return candidatesWith("audio", ValueList{"192.0.2.2:49000"}); }), kIncomplete, 1},
    {"start: more control than video candidates", Operation::Start, fixed([] {
         return candidatesWith("control", ValueList{"192.0.2.2:1", "192.0.2.2:2", "192.0.2.2:3"});
     }),
     kIncomplete, 1},
    {"start: a candidate without its port", Operation::Start, fixed([] {
         // Keeps two entries so that the counts still match. A bare address is fine in the address
         // list, but a candidate must carry a port.
         return candidatesWith("video", ValueList{"192.0.2.2", "203.0.113.7:47998"});
     }),
     kIncomplete, 1},
    {"start: candidates that are no map", Operation::Start,
     fixed([] { return endpointWith("udp_candidates", ValueList{}); }), kIncomplete, 1},
    {"start: not running", Operation::Start, fixed([] { return endpointWith("running", false); }), kIncomplete, 1},
    {"start: refused", Operation::Start, fixed([] {
         // The native error text is passed on unchanged, and the failed start still has to stop
         // the host.
         return ValueMap{{"success", false}, {"error", "GameStream listeners could not bind"}};
     }),
     "GameStream listeners could not bind", 1},
    {"start: a success that is no bool", Operation::Start, fixed([] { return endpointWith("success", 1); }),
     "Malformed macOS GameStream start response", 1},
    {"snapshot: the port of another block", Operation::Snapshot, fixed([] { return endpointWith("port", 48989); }),
     kIncompleteSnapshot, 1},
    {"snapshot: a digest of 65 digits", Operation::Snapshot,
     fixed([] { return endpointWith("certificate_sha256", std::string(65, 'a')); }), kIncompleteSnapshot, 1},
    {"snapshot: refused", Operation::Snapshot, fixed([] {
         return ValueMap{{"success", false}, {"error", "macOS GameStream host is not running"}};
     }),
     "macOS GameStream host is not running", 1},
    {"authorize: a token of 42 characters", Operation::Authorize,
     [](std::int64_t now) { return Value(grant(now, 60000, std::string(42, 'A'))); }, kInvalidGrant, 0},
    {"authorize: a token of 44 characters", Operation::Authorize,
     [](std::int64_t now) { return Value(grant(now, 60000, std::string(44, 'A'))); }, kInvalidGrant, 0},
    {"authorize: a token with +", Operation::Authorize,
     [](std::int64_t now) { return Value(grant(now, 60000, std::string(42, 'A') + "+")); }, kInvalidGrant, 0},
    {"authorize: a token with /", Operation::Authorize,
     [](std::int64_t now) { return Value(grant(now, 60000, "/" + std::string(42, 'A'))); }, kInvalidGrant, 0},
    {"authorize: expiring 60001 ms ahead", Operation::Authorize,
     [](std::int64_t now) { return Value(grant(now, 60001)); }, kInvalidGrant, 0},
    {"authorize: expiring now", Operation::Authorize, [](std::int64_t now) { return Value(grant(now, 0)); },
     kInvalidGrant, 0},
    {"authorize: expired", Operation::Authorize, [](std::int64_t now) { return Value(grant(now, -1)); }, kInvalidGrant,
     0},
    {"authorize: for another host", Operation::Authorize,
     [](std::int64_t now) { return Value(grant(now, 60000, ScriptedGameStreamHost::validLaunchToken(), "host-2")); },
     kInvalidGrant, 0},
    {"authorize: refused", Operation::Authorize, fixed([] {
         return ValueMap{{"success", false}, {"error", "viewer already admitted"}};
     }),
     "viewer already admitted", 0},
    {"session snapshot: a viewer never authorized", Operation::SessionSnapshot, fixed([] {
         // "viewer-1" is accepted in the limits test, so "viewer-2" is what makes this list
         // malformed.
         return ValueMap{{"success", true}, {"paired_clients", ValueList{"viewer-1", "viewer-2"}}};
     }),
     kMalformedSessions, 1},
    {"session snapshot: a viewer twice", Operation::SessionSnapshot, fixed([] {
         // The viewer is an authorized one, so the repetition alone must be enough to refuse the
         // list.
         return ValueMap{{"success", true}, {"paired_clients", ValueList{"viewer-1", "viewer-1"}}};
     }),
     kMalformedSessions, 1},
    {"session snapshot: 17 viewers", Operation::SessionSnapshot, fixed([] {
         return ValueMap{{"success", true}, {"paired_clients", viewers(17)}};
     }),
     kMalformedSessions, 1},
    {"session snapshot: no list", Operation::SessionSnapshot, fixed([] {
         // A missing list is not read as an empty one: the snapshot counts as malformed and the
         // host is stopped.
         return ValueMap{{"success", true}};
     }),
     kMalformedSessions, 1},
    {"revoke: refused", Operation::Revoke, fixed([] {
         // With no error text in the answer, the controller's own message for a failed revoke is
         // expected instead.
         return ValueMap{{"success", false}};
     }),
     "Native macOS GameStream revoke failed", 1},
    {"control: status 99", Operation::Control, fixed([] {
         // One below the lowest accepted status, 100; the next row is one above the highest, 599.
         return ValueMap{{"success", true}, {"status_code", 99}, {"body", ""}};
     }),
     kInvalidControl, 0},
    {"control: status 600", Operation::Control, fixed([] {
         return ValueMap{{"success", true}, {"status_code", 600}, {"body", ""}};
     }),
     kInvalidControl, 0},
    {"control: a body of 65537 bytes", Operation::Control, fixed([] {
         // One byte over the accepted body size of 65536, with a valid status so that the size
         // decides.
         return ValueMap{{"success", true}, {"status_code", 200}, {"body", std::string(65537, 'x')}};
     }),
     kInvalidControl, 0},
    {"control: no body", Operation::Control, fixed([] {
         return ValueMap{{"success", true}, {"status_code", 200}};
     }),
     kInvalidControl, 0},
};

// The names must match the native methods the scripted host answers to, or the crafted answer
// would never be used. The switch has no default, so a compiler can warn about an operation left
// out.
const char* methodOf(Operation operation) {
    switch (operation) {
        case Operation::Start:
            return "start";
        case Operation::Snapshot:
            return "snapshot";
        case Operation::Authorize:
            return "authorize";
        case Operation::SessionSnapshot:
            return "session_snapshot";
        case Operation::Revoke:
            return "revoke";
        case Operation::Control:
            return "control";
    }
    return "";
}

CaptureResponse perform(ControllerHarness& harness, Operation operation) {
    auto& controller = *harness.controller;
    switch (operation) {
        case Operation::Start:
            return harness.start();
        case Operation::Snapshot:
            return harness.run(controller.registrationSnapshot());
        case Operation::Authorize:
            return harness.authorize();
        case Operation::SessionSnapshot:
            return harness.run(controller.sessionSnapshot());
        case Operation::Revoke:
            return harness.run(controller.revoke(QStringLiteral("viewer-1")));
        case Operation::Control:
            // The path and the empty query must pass the outgoing checks. Otherwise the request
            // would be refused before the crafted answer is read, and with a different error.
            return harness.run(controller.control(QStringLiteral("viewer-1"), QStringLiteral("/serverinfo"), {}));
    }
    return {};
}

TEST(GameStreamHostAnswerChecks, EachAnswerThatFailsItsCheckIsRefusedAndStopsTheHostWhereItCannotBeTrusted) {
    for (const auto& c : kCraftedAnswers) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        // Start rows skip this, because their crafted answer has to meet the first start.
        if (c.operation != Operation::Start) {
            ASSERT_TRUE(harness.start().success);
            ASSERT_TRUE(harness.authorize().success);
        }
        // Read from the harness clock and not the system's, so that the expiry offsets are
        // measured against the controller's own time.
        const std::int64_t now = harness.clock.now().toMSecsSinceEpoch();
        harness.host.answer(methodOf(c.operation), [&c, now](const Value&) { return c.answer(now); });

        const auto refused = perform(harness, c.operation);
        EXPECT_EQ(refused, CaptureResponse::failure(QString::fromUtf8(c.error)));
        EXPECT_TRUE(harness.asked("stop", c.nativeStops));
        // A host that was stopped is no longer used; one that was not still serves.
        const auto after = harness.run(harness.controller->registrationSnapshot());
        EXPECT_EQ(after.success, c.nativeStops == 0) << after.error.value_or(QString()).toStdString();
        if (c.operation == Operation::Authorize) {
            // An unusable answer doesn't prove that the viewer was not admitted, so the controller
            // takes the admission back. This is expected even in the row where the native side
            // reports a refusal.
            EXPECT_EQ(harness.host.count("revoke"), 1u) << "compensating revoke";
        }
        // Counted again after the follow-up snapshot, so a second stop caused by using a stopped
        // host would show up.
        EXPECT_EQ(harness.host.count("stop"), c.nativeStops);
    }
}

TEST(GameStreamHostAnswerChecks, AnswersAtTheLimitsPass) {
    ControllerHarness harness;
    ScriptedGameStreamHost& host = harness.host;
    // 64 hex digits in all, half upper case and half lower case, so both must be accepted.
    ValueMap endpoint = endpointWith("certificate_sha256", std::string(32, 'A') + std::string(32, 'f'));
    endpoint.set("addresses", ValueList{"192.0.2.2", "10.0.0.1:65535", "169.254.1.1:1", "223.255.255.255"});
    host.answer("start", endpoint);
    const auto started = harness.start();
    // The addresses must come out in the same order and with their ports untouched.
    EXPECT_EQ(started.addresses, (QStringList{"192.0.2.2", "10.0.0.1:65535", "169.254.1.1:1", "223.255.255.255"}));

    const std::int64_t now = harness.clock.now().toMSecsSinceEpoch();
    // Exactly 60000 ms ahead still passes, whereas the table refuses 60001.
    host.answer("authorize", grant(now, 60000));
    const auto granted = harness.authorize();
    EXPECT_EQ(granted.expiresAtMs, now + 60000);
    EXPECT_EQ(granted.launchToken, QString::fromStdString(ScriptedGameStreamHost::validLaunchToken()));

    host.answer("session_snapshot", ValueMap{{"success", true}, {"paired_clients", ValueList{"viewer-1"}}});
    EXPECT_EQ(harness.run(harness.controller->sessionSnapshot()).pairedClients, QStringList{"viewer-1"});

    // Both ends of the status range, each with the largest accepted body of 65536 bytes.
    for (int status : {100, 599}) {
        host.answer("control", ValueMap{{"success", true}, {"status_code", status}, {"body", std::string(65536, 'x')}});
        const auto relayed =
            harness.run(harness.controller->control(QStringLiteral("viewer-1"), QStringLiteral("/launch"), {}));
        EXPECT_EQ(relayed.statusCode, status);
    }
    EXPECT_EQ(host.count("stop"), 0u);
}

TEST(GameStreamHostAnswerChecks, ControlRequestsOutsideTheLimitsAreRefusedBeforeAnythingIsSent) {
    // The keys k0, k1 and so on are distinct and the values empty, so the number of entries is the
    // only limit in play.
    const auto entries = [](int count) {
        ControlQuery query;
        for (int index = 0; index < count; ++index) query.emplace_back(QStringLiteral("k%1").arg(index), QString());
        return query;
    };
    // Each character is one byte, so lengths here equal byte counts. Keys count towards the total:
    // three pairs of 1 + 2048 bytes make 6147, and 1 + 2044 more make exactly 8192. A last value
    // of 2045 exceeds it by one.
    const QString value2048(2048, u'v');
    const struct {
        const char* name;
        QString path;
        ControlQuery query;
        // Whether the request is expected to reach the native host at all.
        bool sent;
    } cases[] = {
        {"16 entries", "/launch", entries(16), true},
        {"17 entries", "/launch", entries(17), false},
        {"a key of 64 bytes", "/launch", {{QString(64, u'k'), "1"}}, true},
        {"a key of 65 bytes", "/launch", {{QString(65, u'k'), "1"}}, false},
        {"a key with a dot", "/launch", {{"unique.id", "1"}}, false},
        {"an empty key", "/launch", {{"", "1"}}, false},
        {"a value of 2048 bytes", "/launch", {{"rikey", value2048}}, true},
        {"a value of 2049 bytes", "/launch", {{"rikey", value2048 + u'v'}}, false},
        {"a value with a line feed", "/launch", {{"rikey", "a\nb"}}, false},
        {"a value with U+0085", "/launch", {{"rikey", QStringLiteral("a\u0085")}}, false},
        {"8192 bytes in all",
         "/launch",
         {{"a", value2048}, {"b", value2048}, {"c", value2048}, {"d", QString(2044, u'v')}},
         true},
        {"8193 bytes in all",
         "/launch",
         {{"a", value2048}, {"b", value2048}, {"c", value2048}, {"d", QString(2045, u'v')}},
         false},
        {"pairing", "/pair", {}, false},
        {"punching", "/punch", {}, true},
    };
    // One harness serves all rows, so a refused request must leave the controller able to send the
    // next valid one.
    ControllerHarness harness;
    ASSERT_TRUE(harness.start().success);
    for (const auto& c : cases) {
        const auto before = harness.host.count("control");
        const auto answer = harness.run(harness.controller->control(QStringLiteral("viewer-1"), c.path, c.query));
        // The count keeps growing across rows, so only its increase is compared. For requests that
        // are sent, the answer itself is not checked.
        EXPECT_EQ(harness.host.count("control") - before, c.sent ? 1u : 0u) << c.name;
        if (!c.sent) {
            EXPECT_EQ(answer, CaptureResponse::failure(QStringLiteral("Invalid macOS GameStream control request")))
                << c.name;
        }
    }
}

TEST(GameStreamHostChecks, EndpointAddressesAreIpv4WithAnOptionalPort) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"192.0.2.2", true},        {"192.0.2.2:47989", true},    {"10.0.0.1:65535", true},
        {"0.0.0.1", true},          {"0.0.0.0", false},           {"255.255.255.255", false},
        {"127.0.0.1", false},       {"224.0.0.1", false},         {"239.255.255.255:1", false},
        {"192.0.2", false},         {"192.0.2.2.1", false},       {"192.0.2.256", false},
        {"192.0.2.-1", false},      {"192.0.2.2:", false},        {":47989", false},
        {"192.0.2.2:65536", false}, {"192.0.2.2:+80", false},     {"192.0.2.2: 80", false},
        {"[::1]:47989", false},     {"2001:db8::1", false},       {"host.example:47989", false},
        {" 192.0.2.2", false},      {"192.0.2.2:47989:1", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidEndpointAddress(QString::fromLatin1(c.text)), c.valid) << c.text;
    }
    // The same text passes as an endpoint address in the table above, where the port is optional.
    EXPECT_FALSE(isValidEndpointSocketAddress(QStringLiteral("192.0.2.2"))) << "candidates need a port";
}

TEST(GameStreamHostChecks, IdentitiesAndServerNames) {
    EXPECT_TRUE(isValidHostIdentity(QStringLiteral("device-1.a_b:C")));
    // 128 characters is the longest identity accepted; the list below tries 129.
    EXPECT_TRUE(isValidHostIdentity(QString(128, u'a')));
    // Letters outside ASCII are refused here, although server names may contain them. The empty
    // identity and the trailing line feed must fail as well.
    for (const QString& identity : {QString(), QString(129, u'a'), QStringLiteral("a b"), QStringLiteral("a/b"),
                                    QStringLiteral("a\n"), QStringLiteral("caf\u00e9")}) {
        EXPECT_FALSE(isValidHostIdentity(identity)) << identity.toStdString();
    }
    EXPECT_TRUE(isValidServerName(QStringLiteral("Kim's MacBook \u00e9")));
    // The limit counts characters and not bytes: 64 of these take 128 bytes in UTF-8 and still
    // pass.
    EXPECT_TRUE(isValidServerName(QString(64, QChar(0x00e9))));
    // Besides the empty and the overlong name, control characters are refused, both the ASCII tab
    // and U+009F from the upper control range.
    for (const QString& name :
         {QString(), QString(65, QChar(0x00e9)), QStringLiteral("Mac\tmini"), QStringLiteral("Mac\u009f")}) {
        EXPECT_FALSE(isValidServerName(name)) << name.toStdString();
    }
}

}  // namespace
}  // namespace lumaris::app
