#include <QJsonValue>

#include <gtest/gtest.h>

#include "loopback_service.hpp"
#include "signaling_client.hpp"

namespace lumaris::dev_service::testing {
namespace {

const QString kHostDevice = QStringLiteral("host-device");

// A host of one account and a viewer of another: whether the viewer's direct connect with `pin`
// is admitted after `protect` set up the host's device.
bool strangerAdmitted(const std::function<void(LoopbackService&, const QString& ownerToken)>& protect,
                      const QJsonValue& pin) {
    LoopbackService loopback;
    const QString ownerToken = loopback.call("POST", "/_dev/auth/sessions", {{"email", "owner@example.com"}})
                                   .value(u"access_token")
                                   .toString();
    const QString strangerToken = loopback.call("POST", "/_dev/auth/sessions", {{"email", "stranger@example.com"}})
                                      .value(u"access_token")
                                      .toString();
    SignalingClient host;
    SignalingClient viewer;
    EXPECT_TRUE(host.open(loopback.port(), ownerToken));
    EXPECT_TRUE(viewer.open(loopback.port(), strangerToken));
    host.send("RegisterHost", {{"device_id", kHostDevice}, {"device_name", "studio"}});
    viewer.send("RegisterViewer", {{"device_id", "viewer-device"}, {"device_name", "laptop"}});
    EXPECT_TRUE(host.waitFor("Registered"));
    EXPECT_TRUE(viewer.waitFor("Registered"));
    protect(loopback, ownerToken);

    QJsonObject request{{"target_device_id", kHostDevice}, {"request_id", "r1"}};
    if (!pin.isUndefined()) request.insert(QStringLiteral("pin"), pin);
    viewer.send("DirectConnectRequest", request);
    const auto result = viewer.waitFor("DirectConnectResult");
    EXPECT_TRUE(result);
    return result && result->value(u"success").toBool();
}

TEST(SignalingBroker, APinProtectedDeviceAdmitsAStrangerOnlyWithItsPin) {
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
    for (const Case& c : cases) EXPECT_EQ(strangerAdmitted(c.protect, c.pin), c.admitted) << c.name;
}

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
    answer(false);
    viewer.send("DirectConnectRequest", {{"target_device_id", kHostDevice}, {"request_id", "held"}});
    viewer.send("Ping", {});
    ASSERT_TRUE(viewer.waitFor("Pong")) << "the broker has handled the held request";
    answer(true);
    viewer.send("DirectConnectRequest", {{"target_device_id", kHostDevice}, {"request_id", "answered"}});
    const auto result = viewer.waitFor("DirectConnectResult");
    ASSERT_TRUE(result);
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
    EXPECT_EQ(device.value(u"platform").toString(), QStringLiteral("linux"));
}

TEST(SignalingBroker, KeepsOnlyTheLatestFramesTheClientsSent) {
    LoopbackService loopback;
    SignalingClient client;
    ASSERT_TRUE(
        client.open(loopback.port(), loopback.call("POST", "/_dev/auth/sessions").value(u"access_token").toString()));
    const int total = static_cast<int>(SignalingBroker::kMaxFrames) + 3;
    for (int i = 0; i < total; ++i) client.send("Ping", {{"n", i}});
    const auto frames = [&] { return loopback.call("GET", "/_dev/signaling/frames").value(u"frames").toArray(); };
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
