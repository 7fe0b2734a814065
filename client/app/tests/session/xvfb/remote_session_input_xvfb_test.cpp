/*
 * Sends real X input through a Qt window and a connected session, and compares what the test host
 * receives with the messages expected. xdotool makes the input, the window turns Qt's events into
 * remote ones, and the session sends moves over the realtime channel and buttons, keys and
 * scrolling over the reliable one. The session must be connected and know the size of the remote
 * frame first, because pointer positions are mapped onto that frame. The steps share one session
 * and one growing list of messages, so later checks look only at what came after their own
 * starting point.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "session/qt_remote_input.hpp"
#include "session/remote_pointer_mapping.hpp"
#include "session_peers_fixture.hpp"
#include "x_keyboard.hpp"
#include "xvfb_display.hpp"

// Input made by xdotool on the test's own X server reaches a window that forwards it as the
// remote view does, and arrives at the test host as input-channel messages.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::xdotool;

// Forwards Qt's pointer and key events to the session.
class ForwardingView final : public QWidget {
public:
    explicit ForwardingView(RemoteSessionNotifier& session) : session_(session) {
        // Without tracking Qt reports moves only while a button is down, and the bare mousemove of
        // the test would never arrive.
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setFixedSize(800, 450);
    }

protected:
    void mouseMoveEvent(QMouseEvent* event) override { forward(*event); }
    void mousePressEvent(QMouseEvent* event) override { forward(*event); }
    void mouseReleaseEvent(QMouseEvent* event) override { forward(*event); }
    void wheelEvent(QWheelEvent* event) override { session_.sendMouseEvent(remotePointerEvent(*event)); }
    void keyPressEvent(QKeyEvent* event) override { session_.sendKeyboardEvent(remoteKeyboardEvent(*event)); }
    void keyReleaseEvent(QKeyEvent* event) override { session_.sendKeyboardEvent(remoteKeyboardEvent(*event)); }

private:
    void forward(const QMouseEvent& event) {
        // Some mouse events have no remote counterpart; the conversion then gives no value and
        // nothing is sent.
        if (const auto pointer = remotePointerEvent(event)) session_.sendMouseEvent(*pointer);
    }

    // Not owned: the session has to outlive the view.
    RemoteSessionNotifier& session_;
};

QList<QJsonObject> parsed(const QStringList& texts) {
    QList<QJsonObject> objects;
    // Text that is not a JSON object becomes an empty one, whose type matches no filter below. The
    // list keeps one entry per message, so a position in it stays valid as messages are added.
    for (const QString& text : texts) objects.append(QJsonDocument::fromJson(text.toUtf8()).object());
    return objects;
}

class RemoteSessionXvfbInput : public testing::SessionPeersFixture {};

TEST_F(RemoteSessionXvfbInput, XdotoolInputReachesTheHostAsInputMessages) {
    LUMARIS_REQUIRE_XVFB();
    startHost();
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(waitUntil(
        [&] {
            // The order of the conditions matters: statistics are ticked only once the channel is
            // open, and the frame size is read after the tick. A width of 0 would leave nothing to
            // map pointer positions onto.
            const auto& realtime = opened->realtimeChannel();
            return realtime && realtime->state() == webrtc::DataChannelState::Open && tickStatistics() &&
                   opened->remoteFrameSize().width() > 0;
        },
        20s));
    const QSizeF frame = opened->remoteFrameSize();

    ForwardingView view(*opened);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.isVisible() && view.windowHandle() && view.windowHandle()->isExposed(); }));
    // The session must map with the same view size as the expected position below, or the two
    // would differ.
    opened->setLocalViewSize(view.size());
    const QString window = QString::number(view.winId());
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(waitUntil([&] { return view.hasFocus(); }));

    ASSERT_TRUE(xdotool({"mousemove", "--window", window, "--sync", "200", "100"}));
    const RemotePointerPosition expected = mapToRemotePixel({200, 100}, view.size(), frame);
    const QString move = QString::fromStdString(mouseMoveMessage(expected).dump());
    // Looks for the exact message among all received, as other moves may come before it.
    ASSERT_TRUE(waitUntil([&] { return host->realtimeMessages().contains(move); })) << move.toStdString();

    // The pointer has not moved since, so both button messages carry the mapped position of the
    // move. X button 3, the right one, is button 1 in the message.
    ASSERT_TRUE(xdotool({"click", "3"}));
    ASSERT_TRUE(xdotool({"key", "a", "Up"}));
    const QStringList reliable = {
        QString::fromStdString(mouseButtonMessage(1, true, expected).dump()),
        QString::fromStdString(mouseButtonMessage(1, false, expected).dump()),
        QString::fromStdString(keyMessage(Qt::Key_A, 0x1E, 0, true, RemoteKeyModifiers{}).dump()),
        QString::fromStdString(keyMessage(Qt::Key_A, 0x1E, 0, false, RemoteKeyModifiers{}).dump()),
        QString::fromStdString(keyMessage(Qt::Key_Up, 0xE048, 0, true, RemoteKeyModifiers{}).dump()),
        QString::fromStdString(keyMessage(Qt::Key_Up, 0xE048, 0, false, RemoteKeyModifiers{}).dump()),
    };
    // The reliable channel carries other messages too, so only mouse and key ones are kept, in
    // their order of arrival.
    const auto inputOnly = [&] {
        QStringList input;
        for (const QString& text : host->reliableMessages()) {
            const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(u"type").toString();
            if (type == u"mouse" || type == u"key") input.append(text);
        }
        return input;
    };
    // Waiting for at least the expected number lets the comparison below also catch extra
    // messages.
    ASSERT_TRUE(waitUntil([&] { return inputOnly().size() >= reliable.size(); }));
    EXPECT_EQ(inputOnly(), reliable);

    // X reports a wheel turn as a button click, and button 5 is one notch down.
    ASSERT_TRUE(xdotool({"click", "5"}));
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject& message : parsed(host->reliableMessages())) {
            if (message.value(u"type").toString() == u"scroll" && message.value(u"deltaY").toInt() > 0) return true;
        }
        return false;
    })) << "a wheel turn towards the user scrolls down";

    // The key messages from here on: scan code, virtual key, pressed, and whether Alt is held.
    const qsizetype before = parsed(host->reliableMessages()).size();
    const auto keysSince = [&] {
        QStringList keys;
        for (const QJsonObject& message : parsed(host->reliableMessages()).mid(before)) {
            if (message.value(u"type").toString() != u"key") continue;
            // Codes are written in hexadecimal, so Right Alt held down reads "e038 a5 down alt=1".
            keys << QStringLiteral("%1 %2 %3 alt=%4")
                        .arg(message.value(u"scanCode").toInt(), 0, 16)
                        .arg(message.value(u"vkCode").toInt(), 0, 16)
                        .arg(message.value(u"pressed").toBool() ? "down" : "up")
                        .arg(message.value(u"modifiers").toObject().value(u"alt").toBool());
        }
        return keys;
    };
    {
        // AltGr+Q on a German keyboard: Right Alt is held as itself, and the host is told Alt is
        // held with it, so that it keeps Right Alt down for the @ typed with it.
        const testing::ScopedKeyboardLayout german(QStringLiteral("de"));
        ASSERT_TRUE(german.set());
        // Keycode 108 is Right Alt and 24 is Q. Right Alt is pressed first and let go last, so Alt
        // is reported for both Q messages and is off again in the release of Right Alt itself.
        ASSERT_TRUE(xdotool({"keydown", "108", "key", "24", "keyup", "108"}));
        const QStringList altGr = {"e038 a5 down alt=1", "10 0 down alt=1", "10 0 up alt=1", "e038 a5 up alt=0"};
        EXPECT_TRUE(waitUntil([&] { return keysSince().size() >= altGr.size(); }));
        EXPECT_EQ(keysSince(), altGr);
    }
    {
        // On a Korean layout Right Alt is the Hangul key: one tap of the host's toggle per press.
        const testing::ScopedKeyboardLayout korean(QStringLiteral("kr"), {QStringLiteral("korean:ralt_hangul")});
        ASSERT_TRUE(korean.set());
        // keysSince() still returns the four AltGr messages, so the Hangul taps are counted from
        // here.
        const qsizetype keysBefore = keysSince().size();
        const QStringList tap = {"72 15 down alt=0", "72 15 up alt=0"};
        for (const int press : {1, 2}) {
            ASSERT_TRUE(xdotool({"key", "108"}));
            // Each press adds two messages, so the first waits for two beyond the start and the
            // second for four. Both messages come from the press; the release sends nothing.
            EXPECT_TRUE(waitUntil([&] { return keysSince().size() >= keysBefore + press * tap.size(); }));
            // Taps closer together than the toggle's debounce would count as one.
            harness.clock.advance(300ms);
        }
        EXPECT_EQ(keysSince().mid(keysBefore), tap + tap);
    }
}

}  // namespace
}  // namespace lumaris::app
