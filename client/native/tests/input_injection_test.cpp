/*
 * Calls the library's C input functions and checks the events they post to a recording platform. A
 * test sets up the platform, injects, then reads posted(); for functions that return nothing,
 * failure shows only in the captured log. The injector is made once per process and remembers
 * which modifiers are held, so a test that presses a modifier must release it before it ends.
 * Denial for lack of permission can be seen only before the injector exists, so that test runs its
 * calls in a separate process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "lumaris_native_input.h"
#include "macos/quartz_input.hpp"
#include "support/log_capture.hpp"
#include "support/recording_platform.hpp"

namespace lumaris::native {
namespace {

namespace flags = platform::event_flags;
using platform::EventType;
using platform::InputEvent;

// GoogleTest builds a new fixture for each test, so recorded events, displays and permissions
// start afresh. What the library itself remembers does not, and a test must not rely on it.
class InputInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Relative moves and button presses start from the pointer, so the points expected below
        // are worked out from (100, 100).
        platform.events->set_pointer_location({100, 100});
        // Zero selects the main display. The library keeps this choice between calls, so a test
        // that stopped early after choosing display 2, 3 or 9 would otherwise carry it into the
        // next one.
        lumaris_set_capture_display(0);
    }

    // Returns a copy, so events taken before a clear() or a further injection stay as they were.
    std::vector<InputEvent> posted() const { return platform.events->events(); }

    // The length is passed explicitly, so the text needs no terminator. The result is the
    // library's own code: 0 for typed, -1 for a bad pointer or length, -2 for text that is not
    // UTF-8, -3 when typing fails.
    static int32_t inject_text(const std::string& utf8) {
        return lumaris_inject_text(reinterpret_cast<const uint8_t*>(utf8.data()), static_cast<uint32_t>(utf8.size()));
    }

    testing::RecordingPlatform platform;
};

// The key tables as documented, parsed apart from the code's own tables.
constexpr char kDocumentedBaseKeys[] =
    "01 35 (Escape); 02 12, 03 13, 04 14, 05 15, 06 17, 07 16, 08 1A, 09 1C, 0A 19, 0B 1D (digits 1 to 0); 0C 1B "
    "(minus); 0D 18 (equals); 0E 33 (Backspace); 0F 30 (Tab); 10 0C (Q); 11 0D (W); 12 0E (E); 13 0F (R); 14 11 (T); "
    "15 10 (Y); 16 20 (U); 17 22 (I); 18 1F (O); 19 23 (P); 1A 21 (left bracket); 1B 1E (right bracket); 1C 24 "
    "(Return); 1D 3B (left Control); 1E 00 (A); 1F 01 (S); 20 02 (D); 21 03 (F); 22 05 (G); 23 04 (H); 24 26 (J); 25 "
    "28 (K); 26 25 (L); 27 29 (semicolon); 28 27 (quote); 29 32 (grave accent); 2A 38 (left Shift); 2B 2A "
    "(backslash); 2C 06 (Z); 2D 07 (X); 2E 08 (C); 2F 09 (V); 30 0B (B); 31 2D (N); 32 2E (M); 33 2B (comma); 34 2F "
    "(period); 35 2C (slash); 36 3C (right Shift); 37 43 (keypad multiply); 38 3A (left Alt as Option); 39 31 "
    "(Space); 3A 39 (Caps Lock); 3B 7A (F1); 3C 78 (F2); 3D 63 (F3); 3E 76 (F4); 3F 60 (F5); 40 61 (F6); 41 62 (F7); "
    "42 64 (F8); 43 65 (F9); 44 6D (F10); 45 47 (Num Lock as keypad Clear); 46 6B (Scroll Lock as F14); 47 59 "
    "(keypad 7); 48 5B (keypad 8); 49 5C (keypad 9); 4A 4E (keypad minus); 4B 56 (keypad 4); 4C 57 (keypad 5); 4D 58 "
    "(keypad 6); 4E 45 (keypad plus); 4F 53 (keypad 1); 50 54 (keypad 2); 51 55 (keypad 3); 52 52 (keypad 0); 53 41 "
    "(keypad decimal); 56 0A (the ISO key beside left Shift).";
// These codes are written without the prefix of extended keys; the test adds 0xE000. So "1C 4C"
// says that scan code 0xE01C gives key code 0x4C, while "1C 24" in the base table is about plain
// 0x1C.
constexpr char kDocumentedExtendedKeys[] =
    "0F 30 (Tab); 1C 4C (keypad Enter); 1D 3E (right Control); 2A 38 (Shift); 35 4B (keypad divide); 36 3C (right "
    "Shift); 38 3D (right Alt as right Option); 47 73 (Home); 48 7E (Up); 49 74 (Page Up); 4B 7B (Left); 4D 7C "
    "(Right); 4F 77 (End); 50 7D (Down); 51 79 (Page Down); 52 72 (Insert as Help); 53 75 (Delete as forward "
    "delete); 5B 37 and 5C 37 (left and right Windows keys as Command); 37 69 (Print Screen as F13); 5D 6E "
    "(Application as Menu).";

// Picks out each two-digit uppercase hex pair separated by one space and reads it as scan code,
// then key code, skipping the prose between. With prefix 0xE000, "5B 37 and 5C 37" yields {0xE05B,
// 0x37} and {0xE05C, 0x37}. Wording added to a table must not itself look like such a pair, and a
// pair split over two literals needs the space at the end of the first.
std::vector<std::pair<uint32_t, uint16_t>> documented_keys(const std::string& text, uint32_t prefix) {
    std::vector<std::pair<uint32_t, uint16_t>> keys;
    const std::regex pair(R"(\b([0-9A-F]{2}) ([0-9A-F]{2})\b)");
    for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it) {
        keys.emplace_back(prefix | std::stoul((*it)[1], nullptr, 16),
                          static_cast<uint16_t>(std::stoul((*it)[2], nullptr, 16)));
    }
    return keys;
}

TEST_F(InputInjectionTest, EveryDocumentedScanCodeTypesItsKey) {
    auto keys = documented_keys(kDocumentedBaseKeys, 0);
    // The exact counts, here and for the extended keys, catch an entry the pattern missed or prose
    // it took for a pair; without them the loop would just test fewer or wrong keys.
    ASSERT_EQ(keys.size(), 84u);
    const auto extended = documented_keys(kDocumentedExtendedKeys, 0xE000);
    ASSERT_EQ(extended.size(), 21u);
    keys.insert(keys.end(), extended.begin(), extended.end());
    for (const auto& [scan_code, key_code] : keys) {
        if (scan_code == 0x3B || scan_code == 0x3C) continue;  // brightness keys, below
        platform.events->clear();
        // The key code argument is 0, so the expected key code can come only from the library's
        // scan code table. Each press is released at once, because a modifier left held would put
        // its flag on the keys that follow.
        lumaris_inject_key(0, scan_code, 1);
        lumaris_inject_key(0, scan_code, 0);
        const auto events = posted();
        ASSERT_EQ(events.size(), 2u) << std::hex << scan_code;
        EXPECT_EQ(events[0].type, EventType::KeyDown) << std::hex << scan_code;
        EXPECT_EQ(events[0].key_code, key_code) << std::hex << scan_code;
        EXPECT_EQ(events[1].type, EventType::KeyUp) << std::hex << scan_code;
        EXPECT_EQ(events[1].key_code, key_code) << std::hex << scan_code;
        // Caps Lock is masked out because it is a lock state, not a key being held, and may remain
        // set after a release.
        EXPECT_EQ(events[1].flags & ~flags::kCapsLock, 0u)
            << std::hex << scan_code << ": a modifier outlived its release";
    }
}

TEST_F(InputInjectionTest, F1AndF2ControlBrightness) {
    // The key code 0x7A given beside the scan code has no effect here: the scan code decides, and
    // a SystemDefined event results. With scan code 0 the same 0x7A is posted as a key code, as a
    // later test shows.
    lumaris_inject_key(0x7A, 0x3B, 1);
    lumaris_inject_key(0, 0x3C, 1);
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, EventType::SystemDefined);
    EXPECT_EQ(events[0].data1, 0x30A00);
    EXPECT_EQ(events[1].data1, 0x20A00);
}

// One step of a sequence: each begins with the modifiers the steps before it left held. The
// expected flags leave out Caps Lock, which the test adds to every step.
struct KeyStep {
    uint32_t scan_code;
    bool pressed;
    uint64_t flags;  // of the event this step posts
};

TEST_F(InputInjectionTest, KeyEventsCarryTheModifiersThisInjectorHolds) {
    // A modifier's press already carries its own flag and its release no longer does, so the held
    // set changes before the event is built. With Option and Command both down, releasing 0x38
    // posts Command alone, and releasing 0xE05B posts none. The sequence ends with nothing held,
    // which the tests after it depend on.
    const KeyStep steps[] = {
        {0x1E, true, 0},              // A
        {0x2A, true, flags::kShift},  // left Shift carries its own flag
        {0x1E, true, flags::kShift},
        {0x2A, false, 0},
        {0xE01D, true, flags::kControl},  // right Control
        {0x1D, false, flags::kControl},   // left Control was never pressed: right stays
        {0x1E, true, flags::kControl},
        {0xE01D, false, 0},
        {0x38, true, flags::kOption},
        {0xE05B, true, flags::kOption | flags::kCommand},
        {0x1E, false, flags::kOption | flags::kCommand},
        {0x38, false, flags::kCommand},
        {0xE05B, false, 0},
    };
    // Caps Lock is set on the platform and not by a key press, so its flag must reach every event
    // whatever the injector holds.
    platform.events->set_caps_lock(true);
    for (const auto& step : steps) {
        platform.events->clear();
        lumaris_inject_key(0, step.scan_code, step.pressed ? 1 : 0);
        const auto events = posted();
        ASSERT_EQ(events.size(), 1u) << std::hex << step.scan_code;
        EXPECT_EQ(events[0].flags, step.flags | flags::kCapsLock) << std::hex << step.scan_code << " " << step.pressed;
    }
}

TEST_F(InputInjectionTest, UnsupportedScanCodesAreLoggedAndAZeroScanCodePassesTheKeyCode) {
    testing::LogCapture log;
    // Neither 0x57 nor 0xE05E is in the key tables. The third call has no scan code, and its key
    // code 0x10000 is one more than 16 bits can hold; 0xFFFF below is the largest that passes.
    lumaris_inject_key(0, 0x57, 1);
    lumaris_inject_key(0, 0xE05E, 1);
    lumaris_inject_key(0x10000, 0, 1);
    EXPECT_TRUE(posted().empty());
    const auto output = log.text();
    // The newline right after the text shows that a failed key is logged without a reason, unlike
    // the mouse failures.
    EXPECT_NE(output.find("ERROR lumaris_native::ffi: Failed to inject key\n"), std::string::npos) << output;

    lumaris_inject_key(0x7A, 0, 1);
    lumaris_inject_key(0xFFFF, 0, 1);
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key_code, 0x7A) << "F1 by key code";
    EXPECT_EQ(events[1].key_code, 0xFFFF);
}

TEST_F(InputInjectionTest, TextIsCheckedThenTypedAsOneUnit) {
    const uint8_t letter = 'a';
    // Pointer and length are checked before the bytes are looked at: null, a length of 0 and 65537
    // bytes all give -1.
    EXPECT_EQ(lumaris_inject_text(nullptr, 1), -1);
    EXPECT_EQ(lumaris_inject_text(&letter, 0), -1);
    EXPECT_EQ(inject_text(std::string(65537, 'a')), -1);
    // C3 must be followed by a byte from 80 to BF, and 28 is not one, so this is ill-formed rather
    // than a short text.
    EXPECT_EQ(inject_text("\xC3\x28"), -2);
    EXPECT_EQ(inject_text("\xED\xA0\x80"), -2) << "an encoded surrogate";
    EXPECT_TRUE(posted().empty());

    EXPECT_EQ(inject_text("abc"), 0);
    // Two events for three letters: the string is not split into a pair per character, and the
    // first event carries all of it as UTF-16.
    ASSERT_EQ(posted().size(), 2u);
    EXPECT_EQ(posted()[0].text, u"abc");

    testing::LogCapture log;
    platform.events->set_secure_event_input(true);
    // These two bytes are well-formed UTF-8, so they get past the -2 check and fail only at
    // typing.
    EXPECT_EQ(inject_text("\xC3\xA9"), -3) << "not typeable during secure input";
    EXPECT_TRUE(log.contains("ERROR lumaris_native::ffi: Failed to inject text\n")) << log.text();
}

TEST_F(InputInjectionTest, ButtonsPressAtThePointerAndExtraButtonsAreRefused) {
    testing::LogCapture log;
    // Five calls but three events: 7 falls back to the left button, 1 and 2 are posted as right
    // and other, and 3 and 4 are refused whether pressed or released.
    lumaris_inject_mouse_button(7, 1);
    lumaris_inject_mouse_button(1, 1);
    lumaris_inject_mouse_button(2, 0);
    lumaris_inject_mouse_button(3, 1);
    lumaris_inject_mouse_button(4, 0);
    const auto events = posted();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, EventType::LeftMouseDown) << "5 or more counts as left";
    EXPECT_EQ(events[0].location, (platform::Point{100, 100}));
    EXPECT_EQ(events[1].type, EventType::RightMouseDown);
    EXPECT_EQ(events[1].mouse_button, 1u);
    EXPECT_EQ(events[2].type, EventType::OtherMouseUp);
    EXPECT_EQ(events[2].mouse_button, 2u);
    const std::string refused = "Failed to inject mouse button: Input injection not supported on this platform\n";
    const auto output = log.text();
    EXPECT_NE(output.find(refused), std::string::npos) << output;
    // The first and last match differ only if the line occurs at least twice, so one refusal
    // logged for both calls would fail here.
    EXPECT_NE(output.find(refused), output.rfind(refused)) << "both extra buttons";
}

TEST_F(InputInjectionTest, MovesAreAbsoluteOrRelativeAndNeverClamped) {
    // A last argument of 0 adds to the pointer, giving 100 + 10 and 100 - 5; 1 takes the
    // coordinates as they are, even negative ones.
    lumaris_inject_mouse_move(10, -5, 0);
    lumaris_inject_mouse_move(-40, 5000, 1);
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, EventType::MouseMoved);
    EXPECT_EQ(events[0].location, (platform::Point{110, 95}));
    EXPECT_EQ(events[1].location, (platform::Point{-40, 5000}));
}

// A capture-pixel position and the desktop point it should reach. The target includes the origin
// of the display, not just the scaled offset.
struct ScaledCase {
    const char* name;
    uint32_t capture_display;
    int32_t x, y, source_width, source_height;
    platform::Point target;
};

TEST_F(InputInjectionTest, ScaledMovesLandOnTheCaptureDisplay) {
    // The trailing 1 names the main display, the one used for capture display 0 and for every
    // fallback. Display 2 starts at (2560, -200), so a forgotten origin would show on both axes.
    platform.displays->set_displays({{.id = 1, .bounds = {0, 0, 2560, 1440}},
                                     {.id = 2, .bounds = {2560, -200, 1920, 1080}},
                                     {.id = 3, .bounds = {}}},
                                    1);
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // A coordinate is scaled by display size over source size: 960 * 2560 / 1920 = 1280 and 540 *
    // 1440 / 1080 = 720. If either source dimension is not positive, the coordinates pass
    // unscaled. In the rounding case 1 * 2560 / 5120 is 0.5 and becomes 1, while -1 * 1440 / 2880
    // is -0.5 and becomes -1. Results beyond 32 bits stop at the nearest limit, which for
    // negatives is the minimum and not -kMax.
    const ScaledCase cases[] = {
        {"half of a 1920 source on 2560 points", 0, 960, 540, 1920, 1080, {1280, 720}},
        {"no source size", 0, 17, -3, 0, 0, {17, -3}},
        {"negative source size", 0, 17, 3, -1920, 1080, {17, 3}},
        {"second display", 2, 960, 540, 1920, 1080, {2560 + 960, -200 + 540}},
        {"display without bounds falls back to main", 3, 960, 540, 1920, 1080, {1280, 720}},
        {"unknown display falls back to main", 9, 0, 0, 1920, 1080, {0, 0}},
        {"half rounds away from zero", 0, 1, -1, 5120, 2880, {1, -1}},
        {"saturates", 0, kMax, -kMax, 1, 1, {kMax, std::numeric_limits<int32_t>::min()}},
    };
    for (const auto& c : cases) {
        platform.events->clear();
        lumaris_set_capture_display(c.capture_display);
        lumaris_inject_mouse_move_scaled(c.x, c.y, c.source_width, c.source_height);
        const auto events = posted();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].location, c.target) << c.name;
    }
}

TEST_F(InputInjectionTest, ScrollsVerticallyOrOnBothAxes) {
    lumaris_inject_mouse_scroll(-120);
    // The horizontal amount comes first in the call but is posted as wheel2, and the vertical one
    // as wheel1, the wheel that the one-axis call uses.
    lumaris_inject_mouse_scroll_2d(30, 60);
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].wheel1, -120);
    EXPECT_EQ(events[0].wheel2, 0);
    EXPECT_EQ(events[1].wheel1, 60);
    EXPECT_EQ(events[1].wheel2, 30);
}

// A fault to arm on the poster, the call that should run into it, and the log text expected from
// that call.
struct FailureCase {
    const char* name;
    std::function<void(platform::RecordingEventPoster&)> fail;
    std::function<void()> inject;
    const char* line;
};

TEST_F(InputInjectionTest, FailedEventCreationIsLoggedWithItsReason) {
    // Lets the given number of event sources be created and fails after that: 0 breaks the first
    // source a call makes, 1 the second.
    const auto fail_sources_after = [](std::size_t successes) {
        return [successes](platform::RecordingEventPoster& poster) { poster.fail_sources_after(successes); };
    };
    const auto fail_events = [](EventType type) {
        return [type](platform::RecordingEventPoster& poster) { poster.fail_events(type); };
    };
    // The cases pin the order in which sources are made. A relative move makes its event source
    // first, then the one for probing the pointer; a button press probes first. So the same
    // fail_sources_after(1) gives a probe error for the move and an event source error for the
    // button.
    const FailureCase cases[] = {
        {"move source", fail_sources_after(0), [] { lumaris_inject_mouse_move(1, 1, 1); },
         "Failed to inject mouse move: Failed to inject input: Failed to create event source"},
        {"probe source", fail_sources_after(1), [] { lumaris_inject_mouse_move(1, 1, 0); },
         "Failed to inject mouse move: Failed to inject input: Failed to create pointer probe source"},
        {"probe event", fail_events(EventType::Null), [] { lumaris_inject_mouse_move(1, 1, 0); },
         "Failed to inject mouse move: Failed to inject input: Failed to read pointer position"},
        {"move event", fail_events(EventType::MouseMoved), [] { lumaris_inject_mouse_move_scaled(1, 1, 2, 2); },
         "Failed to inject scaled mouse move: Failed to inject input: Failed to create mouse event"},
        {"button probe", fail_sources_after(0), [] { lumaris_inject_mouse_button(0, 1); },
         "Failed to inject mouse button: Failed to inject input: Failed to create pointer probe source"},
        {"button source", fail_sources_after(1), [] { lumaris_inject_mouse_button(0, 1); },
         "Failed to inject mouse button: Failed to inject input: Failed to create event source"},
        {"button event", fail_events(EventType::LeftMouseDown), [] { lumaris_inject_mouse_button(0, 1); },
         "Failed to inject mouse button: Failed to inject input: Failed to create mouse event"},
        {"scroll event", fail_events(EventType::ScrollWheel), [] { lumaris_inject_mouse_scroll(1); },
         "Failed to inject mouse scroll: Failed to inject input: Failed to create scroll event"},
        {"2D scroll source", fail_sources_after(0), [] { lumaris_inject_mouse_scroll_2d(1, 1); },
         "Failed to inject 2D mouse scroll: Failed to inject input: Failed to create event source"},
        {"key event", fail_events(EventType::KeyDown), [] { lumaris_inject_key(0, 0x1E, 1); },
         "Failed to inject key\n"},
        {"special key", fail_events(EventType::SystemDefined), [] { lumaris_inject_key(0, 0x3B, 1); },
         "Failed to inject key\n"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one.
        testing::LogCapture log;
        c.fail(*platform.events);
        c.inject();
        // Removes the armed fault, which would otherwise still be in force when the next case arms
        // its own.
        platform.events->heal();
        EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
        // The events are not cleared between cases, so a stray event from one case also fails
        // those after it.
        EXPECT_TRUE(posted().empty()) << c.name;
    }
}

// The injector is made once per process by the first trusted call; a fresh process shows what
// happens before that.
TEST_F(InputInjectionTest, UntilTheProcessIsTrustedEveryInjectionIsDenied) {
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // fork, so the child does not inherit an injector that earlier tests already made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, whose findings reach the parent only through the exit code.
    // It exits with 0 if the seven calls were denied and logged without posting anything, and if
    // one move made after trust is granted posts exactly one event. That last step shows that a
    // denied call does not block later ones.
    EXPECT_EXIT(
        {
            platform.permissions->set_accessibility_trusted(false);
            testing::LogCapture log;
            lumaris_inject_key(0, 0x1E, 1);
            const bool text_refused = inject_text("a") == -3;
            lumaris_inject_mouse_move(1, 1, 1);
            lumaris_inject_mouse_move_scaled(1, 1, 0, 0);
            lumaris_inject_mouse_button(0, 1);
            lumaris_inject_mouse_scroll(1);
            lumaris_inject_mouse_scroll_2d(1, 1);
            bool logged = text_refused && posted().empty();
            for (const char* line : {"Failed to inject key\n", "Failed to inject text\n",
                                     "Failed to inject mouse move: Permission denied\n",
                                     "Failed to inject scaled mouse move: Permission denied\n",
                                     "Failed to inject mouse button: Permission denied\n",
                                     "Failed to inject mouse scroll: Permission denied\n",
                                     "Failed to inject 2D mouse scroll: Permission denied\n"}) {
                // The result accumulates, so a single missing line among the seven is enough to
                // fail.
                logged = logged && log.contains(line);
            }
            platform.permissions->set_accessibility_trusted(true);
            lumaris_inject_mouse_move(1, 1, 1);
            std::exit(logged && posted().size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumaris::native
