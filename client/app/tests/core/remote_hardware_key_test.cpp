/*
 * Checks the tables that turn key identifiers from desktop, macOS and Android viewers into the
 * scan code and Windows key code pair sent to the remote side, and the rule that decides when an
 * IME key counts as a tap. Lookups return std::nullopt for keys they do not cover. The tap rule is
 * tested apart from the tables: it works on the key's state and the time since the last tap, not
 * on which key it is.
 */
#include <gtest/gtest.h>

#include "core/remote_hardware_key.hpp"
#include "core/remote_ime_tap_decision.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;

constexpr RemoteHardwareKey kHangulToggle{0x72, 0x15};
constexpr RemoteHardwareKey kHanjaKey{0x71, 0x19};

TEST(RemoteHardwareKey, DesktopModifiersByUsbUsage) {
    // Left and right keys must stay distinct. Right Ctrl, for instance, has the scan code of left
    // Ctrl with an 0xE0 prefix, 0xE01D against 0x1D, and a key code of its own.
    const std::pair<std::uint64_t, RemoteHardwareKey> modifiers[] = {
        {0x700E0, {0x1D, 0xA2}}, {0x700E4, {0xE01D, 0xA3}}, {0x700E1, {0x2A, 0xA0}},   {0x700E5, {0x36, 0xA1}},
        {0x700E2, {0x38, 0xA4}}, {0x700E6, {0xE038, 0xA5}}, {0x700E3, {0xE05B, 0x5B}}, {0x700E7, {0xE05C, 0x5C}},
    };
    for (const auto& [usage, key] : modifiers) EXPECT_EQ(canonicalDesktopModifierKey(usage), key) << usage;
    EXPECT_EQ(canonicalDesktopModifierKey(0x70004), std::nullopt) << "the A key";
}

TEST(RemoteHardwareKey, MacOsKoreanImeKeys) {
    struct Case {
        const char* name;
        std::uint64_t logical;
        // Empty when the event carries no macOS key code.
        std::optional<int> macKeyCode;
        std::uint64_t physical;
        std::optional<RemoteHardwareKey> expected;
    };
    // One matching identifier is enough, whether logical, macOS or physical. Key code 255 is not
    // enough alone: the logical and physical ids must be the fallback ones ending in 0xFF, and
    // those ids count for nothing without the macOS code. The Hangul key is tested first, so an
    // event that matches both keys gives kHangulToggle.
    const Case cases[] = {
        {"Hangul mode key", 0x100000711, 102, 0x70090, kHangulToggle},
        {"Kana key id", 0x200000010, 104, 0, kHangulToggle},
        {"Lang1 usage", 0x1, std::nullopt, 0x70090, kHangulToggle},
        {"key code 255 with fallback ids", 0x14000000FF, 255, 0x16000000FF, kHangulToggle},
        {"key code 255 with other ids", 0x61, 255, 0x70004, std::nullopt},
        {"fallback ids without macOS", 0x14000000FF, std::nullopt, 0x16000000FF, std::nullopt},
        {"Hanja mode key", 0x100000712, 0, 0, kHanjaKey},
        {"Eisu key id", 0x200000011, 102, 0, kHanjaKey},
        {"Lang2 usage", 0x1, std::nullopt, 0x70091, kHanjaKey},
        {"Hangul wins over Hanja", 0x100000711, std::nullopt, 0x70091, kHangulToggle},
        {"a letter", 0x61, 0, 0x70004, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(macOsRemoteImeKey(c.logical, c.macKeyCode, c.physical), c.expected);
    }
}

TEST(RemoteHardwareKey, AndroidKeyCodes) {
    // Both numbers of a pair matter. Codes 66 and 160 share key code 0x0D and differ only in scan
    // code, 0x1C against 0xE01C, while 158 and 159 share scan code 0x53 and differ only in key
    // code. Codes outside the table, negative ones included, give no key.
    const std::pair<int, std::optional<RemoteHardwareKey>> cases[] = {
        {7, RemoteHardwareKey{0x0B, 0x30}},
        {29, RemoteHardwareKey{0x1E, 0x41}},
        {54, RemoteHardwareKey{0x2C, 0x5A}},
        {19, RemoteHardwareKey{0xE048, 0x26}},
        {66, RemoteHardwareKey{0x1C, 0x0D}},
        {131, RemoteHardwareKey{0x3B, 0x70}},
        {142, RemoteHardwareKey{0x58, 0x7B}},
        {158, RemoteHardwareKey{0x53, 0x6E}},
        {159, RemoteHardwareKey{0x53, 0x6C}},
        {160, RemoteHardwareKey{0xE01C, 0x0D}},
        {154, RemoteHardwareKey{0xE035, 0x6F}},
        {204, RemoteHardwareKey{0x72, 0x15}},
        {0, std::nullopt},
        {6, std::nullopt},
        {17, std::nullopt},
        {205, std::nullopt},
        {-1, std::nullopt},
    };
    for (const auto& [code, key] : cases) EXPECT_EQ(androidKeyCodeToWindows(code), key) << code;
}

TEST(RemoteHardwareKey, EditingKeyTapsPressThenRelease) {
    // The order is part of the result: the press comes first, and the release after it keeps the
    // key from staying down on the remote side.
    EXPECT_EQ(remoteKeyTap(RemoteEditingKey::Backspace),
              (std::array<RemoteKeyEvent, 2>{{{0x0E, 0x08, true}, {0x0E, 0x08, false}}}));
    EXPECT_EQ(remoteKeyTap(RemoteEditingKey::Enter),
              (std::array<RemoteKeyEvent, 2>{{{0x1C, 0x0D, true}, {0x1C, 0x0D, false}}}));
}

TEST(RemoteImeTapDecision, OneTapPerPhysicalTap) {
    struct Case {
        const char* name;
        bool isKeyDown;
        bool wasHeld;
        bool isRepeat;
        // Empty when there has been no tap yet, in which case the time limit cannot hold a press
        // back.
        std::optional<milliseconds> sinceLastTap;
        RemoteImeTapDecision expected;
    };
    // In each expected pair the first value says whether to send a tap and the second whether the
    // key now counts as held, which here equals isKeyDown. A new press 150 ms after the last tap
    // is dropped and one at exactly 200 ms is sent. A release sends a tap only if its press was
    // never seen; otherwise the press has already sent it.
    const Case cases[] = {
        {"first press", true, false, false, std::nullopt, {true, true}},
        {"press 150 ms after the last tap", true, false, false, milliseconds(150), {false, true}},
        {"press 250 ms after the last tap", true, false, false, milliseconds(250), {true, true}},
        {"press 200 ms after the last tap", true, false, false, milliseconds(200), {true, true}},
        {"repeat while held", true, true, true, milliseconds(1000), {false, true}},
        {"repeat reported as up", false, false, true, std::nullopt, {false, false}},
        {"release of a held key", false, true, false, milliseconds(1000), {false, false}},
        {"release only (press unseen)", false, false, false, milliseconds(1000), {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideRemoteImeTap(c.isKeyDown, c.wasHeld, c.isRepeat, c.sinceLastTap), c.expected);
    }
}

}  // namespace
}  // namespace lumaris::app
