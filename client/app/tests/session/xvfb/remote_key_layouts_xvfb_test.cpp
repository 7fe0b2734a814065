#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <memory>

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include "await_task.hpp"
#include "session/qt_remote_input.hpp"
#include "session/remote_key_translation.hpp"
#include "x_keyboard.hpp"
#include "xvfb_display.hpp"

// Keys typed on the test's own X server under the layouts of European and Korean keyboards, as Qt
// reports them (X keycode, keysym, Qt key), and what each sends to the host: its scan code and
// virtual key, held down while the key is or tapped once.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

using Deliveries = std::vector<RemoteKeyEvent>;

// One key of a layout: what Qt reports for it, and what its press and its release send.
struct LayoutKey {
    std::uint32_t keycode;
    std::uint32_t keysym;
    int qtKey;
    Deliveries press;
    Deliveries release;
};

// A key held as the hardware key `scanCode` with `virtualKey`.
LayoutKey held(std::uint32_t keycode, std::uint32_t keysym, int qtKey, int scanCode, int virtualKey = 0) {
    return {keycode, keysym, qtKey, {{scanCode, virtualKey, true}}, {{scanCode, virtualKey, false}}};
}

// A key that taps `scanCode` with `virtualKey` once per press, and sends nothing on release.
LayoutKey tapped(std::uint32_t keycode, std::uint32_t keysym, int qtKey, int scanCode, int virtualKey) {
    return {keycode, keysym, qtKey, {{scanCode, virtualKey, true}, {scanCode, virtualKey, false}}, {}};
}

struct LayoutFixture {
    const char* layout;
    QStringList options;
    std::vector<LayoutKey> keys;
};

// Num Lock is pressed before the keypad keys and again after them, so the keypad types digits.
const LayoutFixture kLayouts[] = {
    {"de",
     {},
     {
         held(108, XKB_KEY_ISO_Level3_Shift, Qt::Key_AltGr, 0xE038, 0xA5),
         held(105, XKB_KEY_Control_R, Qt::Key_Control, 0xE01D, 0xA3),
         held(24, XKB_KEY_q, Qt::Key_Q, 0x10),
         held(94, XKB_KEY_less, Qt::Key_Less, 0x56),
         held(51, XKB_KEY_numbersign, Qt::Key_NumberSign, 0x2B),
         held(21, XKB_KEY_dead_acute, Qt::Key_Dead_Acute, 0x0D),
         held(49, XKB_KEY_dead_circumflex, Qt::Key_Dead_Circumflex, 0x29),
         held(77, XKB_KEY_Num_Lock, Qt::Key_NumLock, 0x45),
         held(90, XKB_KEY_KP_0, Qt::Key_0, 0x52),
         held(87, XKB_KEY_KP_1, Qt::Key_1, 0x4F),
         held(88, XKB_KEY_KP_2, Qt::Key_2, 0x50),
         held(89, XKB_KEY_KP_3, Qt::Key_3, 0x51),
         held(83, XKB_KEY_KP_4, Qt::Key_4, 0x4B),
         held(84, XKB_KEY_KP_5, Qt::Key_5, 0x4C),
         held(85, XKB_KEY_KP_6, Qt::Key_6, 0x4D),
         held(79, XKB_KEY_KP_7, Qt::Key_7, 0x47),
         held(80, XKB_KEY_KP_8, Qt::Key_8, 0x48),
         held(81, XKB_KEY_KP_9, Qt::Key_9, 0x49),
         held(91, XKB_KEY_KP_Separator, Qt::Key_Comma, 0x53),
         held(106, XKB_KEY_KP_Divide, Qt::Key_Slash, 0xE035),
         held(63, XKB_KEY_KP_Multiply, Qt::Key_Asterisk, 0x37),
         held(82, XKB_KEY_KP_Subtract, Qt::Key_Minus, 0x4A),
         held(86, XKB_KEY_KP_Add, Qt::Key_Plus, 0x4E),
         held(104, XKB_KEY_KP_Enter, Qt::Key_Enter, 0xE01C),
         held(77, XKB_KEY_Num_Lock, Qt::Key_NumLock, 0x45),
         held(107, XKB_KEY_Print, Qt::Key_Print, 0xE037),
         held(78, XKB_KEY_Scroll_Lock, Qt::Key_ScrollLock, 0x46),
         held(135, XKB_KEY_Menu, Qt::Key_Menu, 0xE05D),
     }},
    {"fr",
     {},
     {
         held(108, XKB_KEY_ISO_Level3_Shift, Qt::Key_AltGr, 0xE038, 0xA5),
         held(105, XKB_KEY_Control_R, Qt::Key_Control, 0xE01D, 0xA3),
         held(24, XKB_KEY_a, Qt::Key_A, 0x10),
         held(10, XKB_KEY_ampersand, Qt::Key_Ampersand, 0x02),
         held(34, XKB_KEY_dead_circumflex, Qt::Key_Dead_Circumflex, 0x1A),
         held(94, XKB_KEY_less, Qt::Key_Less, 0x56),
     }},
    // Without the Korean options Right Alt and Right Ctrl are Alt and Ctrl, held.
    {"kr",
     {},
     {
         held(108, XKB_KEY_Alt_R, Qt::Key_Alt, 0xE038, 0xA5),
         held(105, XKB_KEY_Control_R, Qt::Key_Control, 0xE01D, 0xA3),
     }},
    {"kr",
     {QStringLiteral("korean:ralt_hangul"), QStringLiteral("korean:rctrl_hanja")},
     {
         tapped(108, XKB_KEY_Hangul, Qt::Key_Hangul, 0x72, 0x15),
         tapped(105, XKB_KEY_Hangul_Hanja, Qt::Key_Hangul_Hanja, 0x71, 0x19),
         held(24, XKB_KEY_q, Qt::Key_Q, 0x10),
     }},
};

// Keeps the key events Qt delivers to it, as the remote view receives them.
class KeyRecorder final : public QWidget {
public:
    KeyRecorder() {
        setFocusPolicy(Qt::StrongFocus);
        setFixedSize(200, 100);
    }
    std::vector<std::unique_ptr<QKeyEvent>> events;

protected:
    bool event(QEvent* event) override {
        // Every key is the recorder's, none a shortcut.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        return QWidget::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override { events.emplace_back(event->clone()); }
    void keyReleaseEvent(QKeyEvent* event) override { events.emplace_back(event->clone()); }
};

TEST(RemoteKeyLayouts, EachKeyReachesTheHostAsTheKeyItIs) {
    LUMARIS_REQUIRE_XVFB();
    KeyRecorder recorder;
    recorder.show();
    ASSERT_TRUE(waitUntil([&] { return recorder.windowHandle() && recorder.windowHandle()->isExposed(); }));
    ASSERT_TRUE(testing::xdotool({"windowfocus", "--sync", QString::number(recorder.winId())}));
    ASSERT_TRUE(waitUntil([&] { return recorder.hasFocus(); }));

    for (const LayoutFixture& fixture : kLayouts) {
        SCOPED_TRACE(::testing::Message() << fixture.layout << " " << fixture.options.join(u',').toStdString());
        const testing::ScopedKeyboardLayout layout(QString::fromLatin1(fixture.layout), fixture.options);
        ASSERT_TRUE(layout.set());
        recorder.events.clear();
        QStringList keys = {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("10")};
        for (const LayoutKey& key : fixture.keys) keys << QString::number(key.keycode);
        ASSERT_TRUE(testing::xdotool(keys));
        ASSERT_TRUE(waitUntil([&] { return recorder.events.size() >= 2 * fixture.keys.size(); }, 5s))
            << recorder.events.size() << " key events";

        for (std::size_t at = 0; at < fixture.keys.size(); ++at) {
            const LayoutKey& key = fixture.keys[at];
            SCOPED_TRACE(::testing::Message() << "keycode " << key.keycode);
            RemoteImeTapState ime;
            const auto start = std::chrono::steady_clock::time_point{};
            for (const bool down : {true, false}) {
                const QKeyEvent& event = *recorder.events[2 * at + (down ? 0 : 1)];
                ASSERT_EQ(event.type(), down ? QEvent::KeyPress : QEvent::KeyRelease);
                EXPECT_EQ(event.nativeScanCode(), key.keycode);
                EXPECT_EQ(event.nativeVirtualKey(), key.keysym);
                EXPECT_EQ(event.key(), key.qtKey);
                const RemoteKeyTranslation sent =
                    translateRemoteKey(remoteKeyboardEvent(event), ime, start + (down ? 0ms : 80ms));
                EXPECT_EQ(sent.deliveries, down ? key.press : key.release) << (down ? "press" : "release");
            }
        }
    }
}

}  // namespace
}  // namespace lumaris::app
