/*
 * Drives the input calls of a connected session and checks the exact JSON that arrives at the test
 * host. Each test first opens the session with its realtime channel, then sends input and polls
 * the host's two message lists until the expected number is there. Reliable messages are picked
 * out by type, so other traffic on that channel does not disturb the counts. Realtime messages are
 * counted whole, so the size checks there cover everything the host received.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "session_peers_fixture.hpp"

// Pointer, text, raw-key and gamepad input as the test host receives it on each input channel.
namespace lumaris::app {
namespace {

using testing::waitUntil;

class RemoteSessionInput : public testing::SessionPeersFixture {
protected:
    // Null when no session connected or the realtime channel did not open in time, so callers
    // assert on the result before sending input.
    RemoteSessionNotifier* openWithChannels() {
        startHost();
        RemoteSessionNotifier* opened = openConnectedSession();
        if (!opened) return nullptr;
        const bool open = waitUntil([&] {
            const auto& realtime = opened->realtimeChannel();
            return realtime && realtime->state() == webrtc::DataChannelState::Open;
        });
        return open ? opened : nullptr;
    }

    // The reliable messages of the given types, once `count` of them are there.
    QStringList reliableOf(std::initializer_list<const char*> types, qsizetype count) {
        QStringList found;
        waitUntil([&] {
            // Each poll reads the host's whole list again; without the clear, messages found by an
            // earlier poll would count twice.
            found.clear();
            for (const QString& text : host->reliableMessages()) {
                const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(u"type").toString();
                for (const char* wanted : types) {
                    if (type == QLatin1String(wanted)) found.append(text);
                }
            }
            return found.size() >= count;
        });
        // After a timeout this holds fewer than `count` messages, and the caller's own check
        // reports the shortfall.
        return found;
    }
};

// The bit that differs from the previous mask names the button: 0 to 2 presses button 1, 2 to 3
// presses button 0, 3 to 1 releases button 1, and 1 to 0 releases button 0.
TEST_F(RemoteSessionInput, ButtonsFollowTheChangeOfTheButtonMask) {
    RemoteSessionNotifier* opened = openWithChannels();
    ASSERT_NE(opened, nullptr);
    const QPointF at(10, 20);
    opened->sendMouseEvent({.kind = RemotePointerKind::Down, .position = at, .buttons = 2});
    opened->sendMouseEvent({.kind = RemotePointerKind::Down, .position = at, .buttons = 3});
    opened->sendMouseEvent({.kind = RemotePointerKind::Up, .position = at, .buttons = 1});
    opened->sendMouseEvent({.kind = RemotePointerKind::Up, .position = at, .buttons = 0});
    // Fractions are cut toward zero: -1.7 arrives as -1 and 2.9 as 2.
    opened->sendMouseEvent({.kind = RemotePointerKind::Scroll, .position = at, .scrollDelta = {-1.7, 2.9}});
    const QStringList buttons = reliableOf({"mouse", "scroll"}, 5);
    ASSERT_EQ(buttons.size(), 5);
    const auto buttonOf = [](const QString& text) {
        // A message without a button gives -1, which cannot pass for button 0.
        return QJsonDocument::fromJson(text.toUtf8()).object().value(u"button").toInt(-1);
    };
    EXPECT_EQ(buttonOf(buttons[0]), 1);
    EXPECT_EQ(buttonOf(buttons[1]), 0) << "primary pressed while secondary is held";
    EXPECT_EQ(buttonOf(buttons[2]), 1) << "secondary released";
    EXPECT_EQ(buttonOf(buttons[3]), 0);
    EXPECT_EQ(buttons[4], R"({"type":"scroll","deltaX":-1,"deltaY":2})");
    EXPECT_TRUE(waitUntil([&] { return host->realtimeMessages().size() == 1; })) << "one move for one pixel";
    EXPECT_EQ(logged("Sending mouse down: button=1"), 1);
}

TEST_F(RemoteSessionInput, TextRawKeysAndGamepadsTakeTheirChannels) {
    RemoteSessionNotifier* opened = openWithChannels();
    ASSERT_NE(opened, nullptr);
    // Empty text sends no message: the list compared below starts with the text that follows.
    opened->sendTextInput(QString());
    opened->sendTextInput(QStringLiteral("a\U0001F600"));
    opened->sendRawKeyEvent(true, 0x0E, 0x08);
    opened->sendGamepadEvent({.gamepadId = 3, .eventType = "button", .button = 7, .pressed = true});
    // Button changes go reliably, while axis values take the realtime channel, with the axis
    // number as a string.
    opened->sendGamepadEvent({.gamepadId = 3, .eventType = "axis", .axis = 4, .value = 0.25});
    // Halves round away from zero here, to 3 and -3, unlike the scroll deltas.
    opened->sendMouseDelta(2.5, -2.5);
    EXPECT_EQ(reliableOf({"text", "key", "gamepad"}, 3),
              (QStringList{R"({"type":"text","text":"a😀"})",
                           R"({"type":"key","keyCode":0,"scanCode":14,"vkCode":8,"pressed":true,"modifiers":0})",
                           R"({"type":"gamepad","gamepadId":3,"eventType":"button","button":7,"pressed":true})"}));
    ASSERT_TRUE(waitUntil([&] { return host->realtimeMessages().size() == 2; }));
    // `contains` leaves the order of the two realtime messages open, whereas the reliable list
    // above is compared in order.
    EXPECT_TRUE(host->realtimeMessages().contains(
        R"({"type":"gamepad","gamepadId":3,"eventType":"axis","axis":"4","value":0.25})"));
    EXPECT_TRUE(host->realtimeMessages().contains(R"({"type":"mouse","action":"move_relative","x":3,"y":-3})"));
}

}  // namespace
}  // namespace lumaris::app
