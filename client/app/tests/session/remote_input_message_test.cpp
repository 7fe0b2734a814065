/*
 * Checks the step from local pointer and keyboard input to what the host receives. One part
 * compares built messages with their exact JSON text and the channel picked for them. Another maps
 * view points to frame pixels, and the rest turns key events first into scan codes and then into
 * the key deliveries to send. The Korean key tests pass a tap state and a time into the
 * translation, so there the outcome of a call depends on the calls before it.
 */
#include <gtest/gtest.h>

#include "session/remote_input_message.hpp"
#include "session/remote_key_translation.hpp"
#include "session/remote_pointer_mapping.hpp"
#include "session/windows_scan_code.hpp"

// The input messages as the host's parser reads them: keys in order, values mapped to the remote
// frame and the remote keyboard.
namespace lumaris::app {
namespace {

// The channel is worked out from the message itself. Pointer moves and gamepad axis values, which
// a later one replaces, go Realtime. Buttons, scrolling, keys, text and gamepad connections go
// Reliable, since a lost release would leave something held down.
TEST(RemoteInputMessages, EachMessageHasItsGoldenTextAndChannel) {
    struct Case {
        InputMessage message;
        const char* text;
        InputChannelKind channel;
    };
    // The last pixel of a 1920 x 1200 frame: positions count from 0, so the largest are 1919 and
    // 1199.
    const RemotePointerPosition corner{.x = 1919, .y = 1199, .screenWidth = 1920, .screenHeight = 1200};
    const Case cases[] = {
        {mouseMoveMessage(corner),
         R"({"type":"mouse","action":"move","x":1919,"y":1199,"screenWidth":1920,"screenHeight":1200})",
         InputChannelKind::Realtime},
        {mouseMoveMessage({.x = 12, .y = 7}),
         R"({"type":"mouse","action":"move","x":12,"y":7,"screenWidth":null,"screenHeight":null})",
         InputChannelKind::Realtime},
        {mouseRelativeMessage(-3, 2), R"({"type":"mouse","action":"move_relative","x":-3,"y":2})",
         InputChannelKind::Realtime},
        {mouseButtonMessage(1, true, corner),
         R"({"type":"mouse","action":"down","button":1,"x":1919,"y":1199,"screenWidth":1920,"screenHeight":1200})",
         InputChannelKind::Reliable},
        {mouseButtonMessage(0, false, std::nullopt), R"({"type":"mouse","action":"up","button":0})",
         InputChannelKind::Reliable},
        {scrollMessage(0, -120), R"({"type":"scroll","deltaX":0,"deltaY":-120})", InputChannelKind::Reliable},
        {keyMessage(0x41, 0x1E, 0, true, RemoteKeyModifiers{.ctrl = true, .meta = true}),
         R"({"type":"key","keyCode":65,"scanCode":30,"vkCode":0,"pressed":true,)"
         R"("modifiers":{"ctrl":true,"alt":false,"shift":false,"meta":true}})",
         InputChannelKind::Reliable},
        {keyMessage(0x41, 0x0E, 0x08, false, std::nullopt),
         R"({"type":"key","keyCode":0,"scanCode":14,"vkCode":8,"pressed":false,"modifiers":0})",
         InputChannelKind::Reliable},
        {textMessage("안녕"), R"({"type":"text","text":"안녕"})", InputChannelKind::Reliable},
        {gamepadMessage({.gamepadId = 7, .eventType = "connected"}),
         R"({"type":"gamepad","gamepadId":7,"eventType":"connected"})", InputChannelKind::Reliable},
        {gamepadMessage({.gamepadId = 7, .eventType = "button", .button = 10, .pressed = true}),
         R"({"type":"gamepad","gamepadId":7,"eventType":"button","button":10,"pressed":true})",
         InputChannelKind::Reliable},
        {gamepadMessage({.gamepadId = 7, .eventType = "axis", .axis = 1, .value = -0.5}),
         R"({"type":"gamepad","gamepadId":7,"eventType":"axis","axis":"1","value":-0.5})", InputChannelKind::Realtime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing the dumped text rather than parsed JSON also fixes the key order and the form
        // of absent values: an unknown screen size is written as null, while a button message
        // without a position leaves out its four position keys.
        EXPECT_EQ(c.message.dump(), c.text);
        EXPECT_EQ(inputChannelFor(c.message), c.channel);
    }
}

// A 1600 x 900 view shows a 1920 x 1200 frame with bars left and right (1440 wide from x 80).
TEST(RemoteInputMessages, ViewPointsMapIntoTheLetterBoxedFrame) {
    struct Case {
        QPointF local;
        int x;
        int y;
    };
    // The scale is the smaller of 1600/1920 and 900/1200, which is 0.75. The point (800, 450)
    // therefore gives (800 - 80) / 0.75 = 960 and 450 / 0.75 = 600. Points on the bars or outside
    // the view are clamped: (1520, 900) works out at (1920, 1200) and becomes (1919, 1199), and x
    // 79.9 becomes 0.
    const QSizeF view(1600, 900);
    const QSizeF frame(1920, 1200);
    const Case cases[] = {
        {{80, 0}, 0, 0}, {{1600, 900}, 1919, 1199}, {{1520, 900}, 1919, 1199}, {{800, 450}, 960, 600},
        {{0, 0}, 0, 0},  {{-50, 2000}, 0, 1199},    {{79.9, 1}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.local.x() << "," << c.local.y());
        const RemotePointerPosition mapped = mapToRemotePixel(c.local, view, frame);
        EXPECT_EQ(mapped.x, c.x);
        EXPECT_EQ(mapped.y, c.y);
        EXPECT_EQ(mapped.screenWidth, 1920);
        EXPECT_EQ(mapped.screenHeight, 1200);
    }
    // Without a frame size there is nothing to scale to, so the local point is passed on with its
    // fraction dropped and the screen size stays unset.
    const RemotePointerPosition unknown = mapToRemotePixel({123.9, 45.2}, view, {});
    EXPECT_EQ(unknown.x, 123);
    EXPECT_EQ(unknown.y, 45);
    EXPECT_EQ(unknown.screenWidth, std::nullopt);
}

// A usage may come bare or with the keyboard page 0x07 in its upper half, so 0x04 and 0x70004 name
// the same key. Extended keys carry 0xE0 in the high byte. The result 0 means that there is no
// scan code, and callers must not send it as a key.
TEST(RemoteInputMessages, HidUsagesGiveSetOneScanCodes) {
    EXPECT_EQ(usbHidToWindowsScanCode(0x04), 0x1E);
    EXPECT_EQ(usbHidToWindowsScanCode(0x7001D), 0x2C);
    EXPECT_EQ(usbHidToWindowsScanCode(0x52), 0xE048);
    EXPECT_EQ(usbHidToWindowsScanCode(0x700E7), 0xE05C);
    EXPECT_EQ(usbHidToWindowsScanCode(0x32), 0x2B) << "the ISO key left of Enter";
    EXPECT_EQ(usbHidToWindowsScanCode(0x7005F), 0x47) << "keypad 7";
    EXPECT_EQ(usbHidToWindowsScanCode(0x64), 0x56) << "the ISO key beside left Shift";
    EXPECT_EQ(usbHidToWindowsScanCode(0x48), 0) << "Pause has no single scan code";
    EXPECT_EQ(usbHidToWindowsScanCode(0xC0004), 0) << "another usage page";
    // The low 32 bits alone would be the valid usage 0x70004, so this fails if the value is
    // narrowed before the page is checked.
    EXPECT_EQ(usbHidToWindowsScanCode(0x100070004), 0);
    // Keypad Enter and the main Enter share the base code 0x1C, and the extended prefix is what
    // tells them apart.
    EXPECT_TRUE(isWindowsExtendedKey(0x70058));
    EXPECT_FALSE(isWindowsExtendedKey(0x70028));
}

using SteadyClock = std::chrono::steady_clock;

// Keeps the deliveries and drops the toggle flag. The default time suits single events on a fresh
// state; tests of the debounce pass their own times and reuse one state.
std::vector<RemoteKeyEvent> translate(RemoteKeyboardEvent event, RemoteImeTapState& ime,
                                      SteadyClock::time_point now = SteadyClock::time_point{}) {
    return translateRemoteKey(event, ime, now).deliveries;
}

TEST(RemoteKeyTranslation, KeysBecomeScanCodesAndVirtualKeys) {
    struct Case {
        const char* name;
        RemoteKeyboardEvent event;
        std::vector<RemoteKeyEvent> expected;
    };
    // An expected entry is scan code, virtual key, pressed. Letters leave the virtual key at 0,
    // while modifiers get their sided one, such as 0xA2 for left Ctrl. An arrow sends press and
    // release together on the way down, so its own release must send nothing. Home from Windows
    // key data gets its prefix from the physical usage: 0x47 becomes 0xE047 with usage 0x7004A and
    // stays 0x47 without one.
    const Case cases[] = {
        {"letter", {.down = true, .physicalUsage = 0x70004}, {{0x1E, 0, true}}},
        {"letter release", {.down = false, .physicalUsage = 0x70004}, {{0x1E, 0, false}}},
        {"windows key data wins",
         {.down = true, .physicalUsage = 0x70004, .windowsKey = RemoteHardwareKey{0x30, 0x42}},
         {{0x30, 0x42, true}}},
        {"left ctrl is canonical", {.down = true, .physicalUsage = 0x700E0}, {{0x1D, 0xA2, true}}},
        {"right shift is canonical", {.down = true, .physicalUsage = 0x700E5}, {{0x36, 0xA1, true}}},
        {"right meta is canonical", {.down = true, .physicalUsage = 0x700E7}, {{0xE05C, 0x5C, true}}},
        {"right ctrl is held as itself", {.down = true, .physicalUsage = 0x700E4}, {{0xE01D, 0xA3, true}}},
        {"right alt is held as itself", {.down = false, .physicalUsage = 0x700E6}, {{0xE038, 0xA5, false}}},
        {"right ctrl as the layout's hanja key",
         {.down = true, .logicalKey = 0x100000712, .physicalUsage = 0x700E4},
         {{0x71, 0x19, true}, {0x71, 0x19, false}}},
        {"right alt as the layout's hangul key",
         {.down = true, .logicalKey = 0x100000711, .physicalUsage = 0x700E6},
         {{0x72, 0x15, true}, {0x72, 0x15, false}}},
        {"left shift is canonical", {.down = false, .physicalUsage = 0x700E1}, {{0x2A, 0xA0, false}}},
        {"numpad enter is the extended enter", {.down = true, .physicalUsage = 0x70058}, {{0xE01C, 0, true}}},
        {"arrow down taps", {.down = true, .physicalUsage = 0x70051}, {{0xE050, 0, true}, {0xE050, 0, false}}},
        {"arrow up sends nothing", {.down = false, .physicalUsage = 0x70051}, {}},
        {"keypad digit", {.down = true, .physicalUsage = 0x70059}, {{0x4F, 0, true}}},
        {"pause unsupported", {.down = true, .physicalUsage = 0x70048}, {}},
        {"windows-extended without prefix",
         {.down = true, .windowsKey = RemoteHardwareKey{0x47, 0x24}},
         {{0x47, 0x24, true}}},
        {"windows home gets prefix",
         {.down = true, .physicalUsage = 0x7004A, .windowsKey = RemoteHardwareKey{0x47, 0x24}},
         {{0xE047, 0x24, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, because the cases share one time and a remembered Korean
        // tap could otherwise swallow a later one.
        RemoteImeTapState ime;
        EXPECT_EQ(translate(c.event, ime), c.expected);
    }
}

TEST(RemoteKeyTranslation, KoreanKeysAreSingleDebouncedTaps) {
    RemoteImeTapState ime;
    const SteadyClock::time_point start{};
    const RemoteKeyboardEvent hangulDown{.down = true, .windowsKey = RemoteHardwareKey{0x72, 0x15}};
    const RemoteKeyboardEvent hangulUp{.down = false, .windowsKey = RemoteHardwareKey{0x72, 0x15}};
    const std::vector<RemoteKeyEvent> hangulTap{{0x72, 0x15, true}, {0x72, 0x15, false}};
    EXPECT_EQ(translate(hangulDown, ime, start), hangulTap);
    EXPECT_TRUE(translate(hangulUp, ime, start + std::chrono::milliseconds(50)).empty()) << "release of a held toggle";
    // Only 150 ms have passed since the accepted tap at 0, so this press is dropped. The press at
    // 400 ms is more than 200 ms after both earlier presses and gets through.
    EXPECT_TRUE(translate(hangulDown, ime, start + std::chrono::milliseconds(150)).empty()) << "within 200 ms";
    EXPECT_TRUE(translate(hangulUp, ime, start + std::chrono::milliseconds(160)).empty());
    EXPECT_EQ(translate(hangulDown, ime, start + std::chrono::milliseconds(400)), hangulTap);

    // The logical key decides here: by its physical usage alone this event would be the letter
    // with scan code 0x1E.
    RemoteImeTapState fresh;
    const RemoteKeyboardEvent hanjaByLogicalKey{.down = true, .logicalKey = 0x100000712, .physicalUsage = 0x70004};
    EXPECT_EQ(translate(hanjaByLogicalKey, fresh),
              (std::vector<RemoteKeyEvent>{{0x71, 0x19, true}, {0x71, 0x19, false}}));

    // Calls the translation directly because the helper would drop the toggle flag, which is
    // reported beside the usual tap.
    RemoteImeTapState lang1;
    const auto toggle = translateRemoteKey({.down = true, .physicalUsage = 0x70090}, lang1, start);
    EXPECT_TRUE(toggle.imeToggle);
    EXPECT_EQ(toggle.deliveries, hangulTap);
}

}  // namespace
}  // namespace lumaris::app
