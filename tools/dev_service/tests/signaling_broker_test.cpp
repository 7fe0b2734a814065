/*
 * Runs the signaling service on loopback and drives it with real WebSocket clients that act as
 * hosts and viewers, to check who may connect directly to a device and what the service keeps of
 * devices and frames. Each test starts its own LoopbackService and gets access tokens over HTTP
 * before it opens any client. Tests that connect two devices wait for "Registered" on both sides
 * before the first connect request. Settings change over HTTP while requests travel over the
 * sockets, so a step on one channel is confirmed before the other relies on it.
 */
#include <QJsonDocument>
#include <QJsonValue>

#include <gtest/gtest.h>

#include "loopback_service.hpp"
#include "signaling_client.hpp"

namespace lumaris::dev_service::testing {
namespace {

const QString kHostDevice = QStringLiteral("host-device");

// Opens a session for `email` and returns its access token. An answer without the field gives an
// empty string, so a failed login shows up later, when a client tries to open with it.
QString accessTokenOf(LoopbackService& loopback, const QString& email) {
    return loopback.call("POST", "/_dev/auth/sessions", {{"email", email}}).value(u"access_token").toString();
}

// A host of one account and a viewer of another: whether the viewer's direct connect with `pin`
// is admitted after `protect` set up the host's device.
bool strangerAdmitted(const std::function<void(LoopbackService&, const QString& ownerToken)>& protect,
                      const QJsonValue& pin) {
    // A new service for each call keeps registrations, PINs and wrong tries of one case from
    // reaching the next.
    LoopbackService loopback;
    const QString ownerToken = accessTokenOf(loopback, QStringLiteral("owner@example.com"));
    const QString strangerToken = accessTokenOf(loopback, QStringLiteral("stranger@example.com"));
    SignalingClient host;
    SignalingClient viewer;
    // These checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function returning bool does not allow.
    EXPECT_TRUE(host.open(loopback.port(), ownerToken));
    EXPECT_TRUE(viewer.open(loopback.port(), strangerToken));
    host.send("RegisterHost", {{"device_id", kHostDevice}, {"device_name", "studio"}});
    viewer.send("RegisterViewer", {{"device_id", "viewer-device"}, {"device_name", "laptop"}});
    // Both registrations must be confirmed before `protect` runs and the request goes out: the two
    // sockets are independent, so nothing else orders the host's registration before the viewer's
    // request.
    EXPECT_TRUE(host.waitFor("Registered"));
    EXPECT_TRUE(viewer.waitFor("Registered"));
    protect(loopback, ownerToken);

    QJsonObject request{{"target_device_id", kHostDevice}, {"request_id", "r1"}};
    // Undefined means the request carries no "pin" field at all. Null and the empty string are
    // sent as they are, so the broker sees three different forms of a missing PIN.
    if (!pin.isUndefined()) request.insert(QStringLiteral("pin"), pin);
    viewer.send("DirectConnectRequest", request);
    const auto result = viewer.waitFor("DirectConnectResult");
    EXPECT_TRUE(result);
    // No answer counts as not admitted, but the EXPECT above has already failed the test, so
    // silence cannot pass for a refusal.
    return result && result->value(u"success").toBool();
}

// Runs every pairing of device protection and sent PIN through strangerAdmitted. Only the exact
// PIN, sent as a string, lets the other account in; a device without any PIN refuses strangers
// too.
TEST(SignalingBroker, APinProtectedDeviceAdmitsAStrangerOnlyWithItsPin) {
    // Marks the device as PIN-protected through the development endpoint without giving a PIN
    // value. There is then nothing a viewer could match, so empty and null PINs must not be taken
    // as equal to the absent one.
    const auto markedWithoutPin = [](LoopbackService& loopback, const QString&) {
        int status = 0;
        loopback.call("POST", "/_dev/devices",
                      {{"owner_email", "owner@example.com"},
                       {"id", kHostDevice},
                       {"access_id", "123456789"},
                       {"name", "studio"},
                       {"has_pin", true}},
                      &status);
        EXPECT_EQ(status, 204);
    };
    // Sets a real PIN as the owner, hence the owner's token on the call.
    const auto pinSet = [](LoopbackService& loopback, const QString& ownerToken) {
        int status = 0;
        loopback.call("POST", "/api/devices/" + kHostDevice + "/pin", {{"pin", "123456"}}, &status, ownerToken);
        EXPECT_EQ(status, 200);
    };
    const auto unprotected = [](LoopbackService&, const QString&) {};
    struct Case {
        const char* name;
        std::function<void(LoopbackService&, const QString&)> protect;
        QJsonValue pin;
        bool admitted;
    };
    // The number 123456 has the same digits as the PIN "123456" but another JSON type, and must be
    // refused. The last case shows that an empty PIN does not match a device that has none.
    const Case cases[] = {
        {"marked, no PIN sent", markedWithoutPin, QJsonValue::Undefined, false},
        {"marked, empty PIN", markedWithoutPin, "", false},
        {"marked, null PIN", markedWithoutPin, QJsonValue::Null, false},
        {"PIN set, none sent", pinSet, QJsonValue::Undefined, false},
        {"PIN set, empty PIN", pinSet, "", false},
        {"PIN set, wrong PIN", pinSet, "654321", false},
        {"PIN set, PIN as a number", pinSet, 123456, false},
        {"PIN set, matching PIN", pinSet, "123456", true},
        {"no PIN, stranger", unprotected, "", false},
    };
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    for (const Case& c : cases) EXPECT_EQ(strangerAdmitted(c.protect, c.pin), c.admitted) << c.name;
}

// A stranger who guesses the PIN of a device is stopped after five wrong tries, answered with the
// service's error, and never reaches the host, not even with the right PIN; the owner still does,
// and so does another account that knows the PIN.
TEST(SignalingBroker, APinGuesserIsLockedOutAndNeverReachesTheHost) {
    // Four clients share one service here because the lockout is about what carries over between
    // requests: the guesser's tries must count against the guesser and leave the owner and the
    // friend alone.
    LoopbackService loopback;
    const QString ownerToken = accessTokenOf(loopback, QStringLiteral("owner@example.com"));
    const QString guesserToken = accessTokenOf(loopback, QStringLiteral("guesser@example.com"));
    const QString friendToken = accessTokenOf(loopback, QStringLiteral("friend@example.com"));
    SignalingClient host;
    SignalingClient guesser;
    SignalingClient owner;
    SignalingClient knowsThePin;
    ASSERT_TRUE(host.open(loopback.port(), ownerToken));
    ASSERT_TRUE(guesser.open(loopback.port(), guesserToken));
    ASSERT_TRUE(owner.open(loopback.port(), ownerToken));
    ASSERT_TRUE(knowsThePin.open(loopback.port(), friendToken));
    host.send("RegisterHost", {{"device_id", kHostDevice}, {"device_name", "studio"}});
    guesser.send("RegisterViewer", {{"device_id", "guesser-device"}, {"device_name", "laptop"}});
    owner.send("RegisterViewer", {{"device_id", "owner-device"}, {"device_name", "phone"}});
    knowsThePin.send("RegisterViewer", {{"device_id", "friend-device"}, {"device_name", "tablet"}});
    ASSERT_TRUE(host.waitFor("Registered"));
    ASSERT_TRUE(guesser.waitFor("Registered"));
    ASSERT_TRUE(owner.waitFor("Registered"));
    ASSERT_TRUE(knowsThePin.waitFor("Registered"));
    int status = 0;
    // "0042" lies inside the range guessed below, so the guesser does send the right PIN, as guess
    // 42, but only after the lockout has begun with guess 5.
    loopback.call("POST", "/api/devices/" + kHostDevice + "/pin", {{"pin", "0042"}}, &status, ownerToken);
    ASSERT_EQ(status, 200);

    QList<QJsonObject> answers;
    // Collects the guesser's answers in order of arrival. SignalingClient::waitFor would return
    // the first message of a type again and again, which cannot tell a hundred answers apart.
    // Other message types are skipped so that they do not shift the indexes.
    QObject::connect(&guesser.socket(), &QWebSocket::textMessageReceived, &guesser.socket(), [&](const QString& text) {
        const QJsonObject envelope = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString type = envelope.value(u"type").toString();
        if (type != u"DirectConnectResult" && type != u"Error") return;
        QJsonObject answer = envelope.value(u"payload").toObject();
        // The message type is stored beside the payload's own fields, so one object tells both
        // which kind of answer came and what it said.
        answer.insert(QStringLiteral("answer"), type);
        answers << answer;
    });
    constexpr int kGuesses = 100;
    for (int pin = 0; pin < kGuesses; ++pin) {
        // PINs are padded to four digits with zeros: 7 becomes "0007" and 42 becomes "0042". All
        // requests go out without waiting for answers in between.
        guesser.send("DirectConnectRequest", {{"target_device_id", kHostDevice},
                                              {"request_id", QStringLiteral("guess-%1").arg(pin)},
                                              {"pin", QStringLiteral("%1").arg(pin, 4, 10, QLatin1Char('0'))}});
    }
    ASSERT_TRUE(waitUntil([&] { return answers.size() == kGuesses; })) << answers.size() << " answers";
    for (int n = 0; n < kGuesses; ++n) {
        const QJsonObject& answer = answers[n];
        // Answers must come in the order of the requests, one for each, so answer n belongs to
        // guess n.
        EXPECT_EQ(answer.value(u"request_id").toString(), QStringLiteral("guess-%1").arg(n));
        if (n < 5) {
            EXPECT_EQ(answer.value(u"answer").toString(), "DirectConnectResult") << n;
            // The default of true makes a missing "success" field fail the check instead of
            // reading as a refusal.
            EXPECT_FALSE(answer.value(u"success").toBool(true)) << n;
        } else {
            EXPECT_EQ(answer.value(u"answer").toString(), "Error") << n;
            EXPECT_EQ(answer.value(u"code").toString(), "too_many_pin_attempts") << n;
            // A missing or non-numeric wait time reads as 0 and fails here.
            EXPECT_GT(answer.value(u"retry_after_ms").toInteger(), 0) << n;
        }
    }

    // The owner sends no PIN and is still admitted, although the device has one and another
    // account is locked out.
    owner.send("DirectConnectRequest", {{"target_device_id", kHostDevice}, {"request_id", "owner"}});
    const auto ownerResult = owner.waitFor("DirectConnectResult");
    ASSERT_TRUE(ownerResult);
    EXPECT_TRUE(ownerResult->value(u"success").toBool());
    // waitFor returns the earliest ConnectionRequest the host ever received. Had one of the
    // guesses got through, that request would come first and name "laptop" instead of "phone".
    const auto reached = host.waitFor("ConnectionRequest");
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached->value(u"viewer_name").toString(), "phone") << "only the owner reached the host";

    knowsThePin.send("DirectConnectRequest",
                     {{"target_device_id", kHostDevice}, {"request_id", "friend"}, {"pin", "0042"}});
    const auto friendResult = knowsThePin.waitFor("DirectConnectResult");
    ASSERT_TRUE(friendResult);
    EXPECT_TRUE(friendResult->value(u"success").toBool()) << "the guesser's lockout is the guesser's own";
}

// Checks that a connect request which arrives while answering is switched off stays without an
// answer, also after answering is switched on again.
TEST(SignalingBroker, HeldDirectConnectsGetNoAnswerUntilAnsweringResumes) {
    LoopbackService loopback;
    const QString token = loopback.call("POST", "/_dev/auth/sessions").value(u"access_token").toString();
    SignalingClient host;
    SignalingClient viewer;
    ASSERT_TRUE(host.open(loopback.port(), token));
    ASSERT_TRUE(viewer.open(loopback.port(), token));
    host.send("RegisterHost", {{"device_id", kHostDevice}, {"device_name", "studio"}});
    viewer.send("RegisterViewer", {{"device_id", "viewer-device"}, {"device_name", "laptop"}});
    ASSERT_TRUE(host.waitFor("Registered"));
    ASSERT_TRUE(viewer.waitFor("Registered"));

    const auto answer = [&](bool on) {
        int status = 0;
        loopback.call("POST", "/_dev/signaling/direct_connects", {{"answer", on}}, &status);
        EXPECT_EQ(status, 204);
    };
    // The call returns after the service has answered with 204, so the setting is in force before
    // the request goes out on the socket.
    answer(false);
    viewer.send("DirectConnectRequest", {{"target_device_id", kHostDevice}, {"request_id", "held"}});
    // The Ping follows the request on the same socket, so its Pong shows that the request was
    // handled while answering was still off. Without this wait, answer(true) could overtake the
    // request on its own connection.
    viewer.send("Ping", {});
    ASSERT_TRUE(viewer.waitFor("Pong")) << "the broker has handled the held request";
    answer(true);
    viewer.send("DirectConnectRequest", {{"target_device_id", kHostDevice}, {"request_id", "answered"}});
    const auto result = viewer.waitFor("DirectConnectResult");
    ASSERT_TRUE(result);
    // waitFor gives the first DirectConnectResult, so a late answer to "held" would be found here
    // in place of "answered".
    EXPECT_EQ(result->value(u"request_id").toString(), QStringLiteral("answered")) << "the held request got no answer";
    EXPECT_TRUE(host.waitFor("ConnectionRequest"));
}

TEST(SignalingBroker, ARegisteredHostKeepsThePlatformItNamed) {
    LoopbackService loopback;
    const QString token = loopback.call("POST", "/_dev/auth/sessions").value(u"access_token").toString();
    SignalingClient host;
    ASSERT_TRUE(host.open(loopback.port(), token));
    host.send("RegisterHost", {{"device_id", kHostDevice}, {"device_name", "studio"}, {"platform", "Linux"}});
    ASSERT_TRUE(host.waitFor("Registered"));
    int status = 0;
    const QJsonObject device = loopback.call("GET", "/api/devices/" + kHostDevice, {}, &status, token);
    EXPECT_EQ(status, 200);
    // The host registered as "Linux" and the device list gives "linux": the name is kept in lower
    // case.
    EXPECT_EQ(device.value(u"platform").toString(), QStringLiteral("linux"));
}

TEST(SignalingBroker, KeepsOnlyTheLatestFramesTheClientsSent) {
    LoopbackService loopback;
    SignalingClient client;
    ASSERT_TRUE(
        client.open(loopback.port(), loopback.call("POST", "/_dev/auth/sessions").value(u"access_token").toString()));
    // Three frames more than the service keeps, so exactly n = 0, 1 and 2 must drop out and n = 3
    // becomes the oldest one left.
    const int total = static_cast<int>(SignalingBroker::kMaxFrames) + 3;
    for (int i = 0; i < total; ++i) client.send("Ping", {{"n", i}});
    const auto frames = [&] { return loopback.call("GET", "/_dev/signaling/frames").value(u"frames").toArray(); };
    // Sending does not wait for the service to read, so the list is polled until the last Ping
    // appears in it. The closing brace in the pattern ends the number, so that "n":3 does not
    // match "n":30.
    ASSERT_TRUE(waitUntil([&] {
        return frames().last().toObject().value(u"text").toString().contains(
            QStringLiteral("\"n\":%1}").arg(total - 1));
    }));
    const QJsonArray kept = frames();
    EXPECT_EQ(kept.size(), static_cast<qsizetype>(SignalingBroker::kMaxFrames));
    EXPECT_TRUE(kept.first().toObject().value(u"text").toString().contains(QStringLiteral("\"n\":3}")));
}

}  // namespace
}  // namespace lumaris::dev_service::testing
