/*
 * Calls the exported input functions of the macOS layer against a recording platform and compares
 * the events that come out with expected ones. A test first sets the fake's state (trust,
 * displays, keyboard layout, secure input, failures to inject), then makes its calls, checks their
 * status codes and reads the recorded events back through posted(). The layer remembers held keys
 * and buttons for the whole process, so the fixture resets it before a test runs, and tests clear
 * the record between setting up and the call under test. Order matters inside a test too: flags,
 * drags and the events of a reset depend on what was pressed earlier.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macos/macos_status.hpp"
#include "macos/quartz_input.hpp"
#include "support/log_capture.hpp"
#include "support/recording_platform.hpp"

namespace lumaris::native::macos {
namespace {

namespace flags = platform::event_flags;
using platform::EventType;
using platform::InputEvent;
using platform::SourceState;

// gtest builds a new fixture object for each test, so the recording platform starts afresh while
// the layer's own record carries over from the test before. SetUp bridges the two.
class QuartzInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lumaris_gs_input_reset(), kPosted);  // the layer's record is process-wide
        // The reset can itself post releases for keys or buttons that an earlier test left down,
        // so the record is emptied after it, not before.
        platform.events->clear();
        // A known starting point lets the relative-move test state exact positions: (100, 100)
        // moved by (10, -5) must give (110, 95).
        platform.events->set_pointer_location({100, 100});
    }

    // Returns by value, so a test's `events` is a snapshot. Calls made later do not show up in it,
    // and posted() has to be called again to see them.
    std::vector<InputEvent> posted() const { return platform.events->events(); }

    // Extended keys carry their 0xE0 prefix in the second byte: 0x1D and 0xE01D are different keys
    // to the layer.
    std::int32_t key(std::int32_t scan_code, bool pressed) { return lumaris_gs_input_key_set1(scan_code, pressed); }

    // The length handed over is in bytes, not characters, and no terminator is counted, so the
    // limits tested below are byte limits.
    std::int32_t text(const std::string& utf8) {
        return lumaris_gs_input_text_utf8(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
    }

    testing::RecordingPlatform platform;
};

// Brightness keys do not travel as KeyDown and KeyUp. They become system-defined events whose
// data1 packs the key above bit 16 and the state in the byte below it: 0x30A00 is key 3 with 0x0A
// for the press, and 0x30B00 is the same key with 0x0B for the release. Brightness up is key 2,
// hence 0x20A00.
TEST_F(QuartzInputTest, BrightnessKeysArePostedAsAuxiliaryKeyEvents) {
    ASSERT_EQ(key(0x3B, true), kPosted);
    ASSERT_EQ(key(0x3B, false), kPosted);
    ASSERT_EQ(key(0x3C, true), kPosted);
    const auto events = posted();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        EXPECT_EQ(event.type, EventType::SystemDefined);
        EXPECT_EQ(event.subtype, 8);
        EXPECT_EQ(event.data2, -1);
        EXPECT_EQ(event.flags, 0u);
    }
    EXPECT_EQ(events[0].data1, 0x30A00);  // brightness down
    EXPECT_EQ(events[1].data1, 0x30B00);
    EXPECT_EQ(events[2].data1, 0x20A00);  // brightness up
}

// One press yields a complete stroke, down and up, of key code 0x31 (Space) with Control. The
// release is accepted with kPosted but adds no event, so a caller may forward both halves without
// switching twice.
TEST_F(QuartzInputTest, TheHangulKeySwitchesInputSourcesOnItsPressOnly) {
    EXPECT_EQ(lumaris_macos_input_special_key_set1(0xF2, 0), kPosted);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(lumaris_macos_input_special_key_set1(0xF2, 1), kPosted);
    EXPECT_EQ(lumaris_macos_input_special_key_set1(0x72, 1), kPosted);
    const auto events = posted();
    // Two presses, one as 0xF2 and one as 0x72, at two events each. The release sent first
    // contributes nothing.
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, i % 2 == 0 ? EventType::KeyDown : EventType::KeyUp);
        EXPECT_EQ(events[i].key_code, 0x31);
        EXPECT_EQ(events[i].flags, flags::kControl);
    }
    // The whole code is compared, not its low byte: 0xE072 ends in 0x72 and is still not special.
    // kNotSpecialKey tells the caller that the key was not handled here.
    EXPECT_EQ(lumaris_macos_input_special_key_set1(0xE072, 1), kNotSpecialKey);
    EXPECT_EQ(lumaris_macos_input_special_key_set1(0x1E, 1), kNotSpecialKey);
}

TEST_F(QuartzInputTest, AnUntrustedProcessPostsNothing) {
    // Trust is withdrawn only after SetUp, whose reset has to succeed and would otherwise return
    // kNotTrusted.
    platform.permissions->set_accessibility_trusted(false);
    const std::uint8_t letter = 'a';
    EXPECT_EQ(lumaris_gs_input_is_trusted(), 0);
    EXPECT_EQ(key(0x1E, true), kNotTrusted);
    // The brightness keys produce another kind of event than letters, so their refusal is checked
    // separately.
    EXPECT_EQ(key(0x3B, true), kNotTrusted);
    EXPECT_EQ(lumaris_macos_input_special_key_set1(0x1E, 1), kNotSpecialKey) << "no trust test for other keys";
    EXPECT_EQ(lumaris_gs_input_pointer_relative(1, 1), kNotTrusted);
    EXPECT_EQ(lumaris_gs_input_pointer_absolute(0, 0, 0, 1, 1), kNotTrusted);
    EXPECT_EQ(lumaris_gs_input_mouse_button(0, 1), kNotTrusted);
    EXPECT_EQ(lumaris_gs_input_scroll(0, 1), kNotTrusted);
    EXPECT_EQ(lumaris_gs_input_text_utf8(&letter, 1), kNotTrusted);
    EXPECT_EQ(lumaris_gs_input_lock_keys(2, 2), kNotTrusted);
    // Reset is refused as well, even though nothing is held and it would have had nothing to post.
    EXPECT_EQ(lumaris_gs_input_reset(), kNotTrusted);
    EXPECT_TRUE(posted().empty());
}

// One row: `before` is played first and its events are thrown away, then `scan_code` and `pressed`
// describe the single event whose key code and flags are compared.
struct ModifierCase {
    const char* name;
    std::vector<std::pair<std::int32_t, bool>> before;  // scan codes pressed or released first
    std::int32_t scan_code;
    bool pressed;
    std::uint16_t key_code;
    std::uint64_t flags;
};

// The flags of a key event describe the modifiers as they stand once that event has happened. A
// Shift press already carries kShift, and its release no longer does, unless the Shift on the
// other side is still down: with 0x2A and 0x36 held, releasing 0x2A still reports kShift.
TEST_F(QuartzInputTest, KeyFlagsFollowTheModifiersHeldBeforeTheEvent) {
    // Left and right Shift have their own key codes, 0x38 and 0x3C, and are held separately. Both
    // Windows keys map to the one code 0x37, so the layer cannot tell them apart: after 0xE05B
    // goes down, releasing 0xE05C already drops kCommand.
    const ModifierCase cases[] = {
        {"a alone", {}, 0x1E, true, 0x00, 0},
        {"left shift press", {}, 0x2A, true, 0x38, flags::kShift},
        {"left shift release", {{0x2A, true}}, 0x2A, false, 0x38, 0},
        {"left shift release, right held", {{0x2A, true}, {0x36, true}}, 0x2A, false, 0x38, flags::kShift},
        {"right shift release, left held", {{0x2A, true}, {0x36, true}}, 0x36, false, 0x3C, flags::kShift},
        {"a with right control", {{0xE01D, true}}, 0x1E, true, 0x00, flags::kControl},
        {"a with left option", {{0x38, true}}, 0x1E, true, 0x00, flags::kOption},
        {"right option press", {}, 0xE038, true, 0x3D, flags::kOption},
        {"windows key press", {}, 0xE05B, true, 0x37, flags::kCommand},
        {"windows key release", {{0xE05B, true}}, 0xE05B, false, 0x37, 0},
        {"right windows key release, left held", {{0xE05B, true}}, 0xE05C, false, 0x37, 0},
        {"a with command", {{0xE05C, true}}, 0x1E, true, 0x00, flags::kCommand},
    };
    for (const auto& c : cases) {
        // Keys held by the previous row would add their flags to this one, so each row starts from
        // a reset. The clear after the `before` keys then leaves exactly one event to examine.
        ASSERT_EQ(lumaris_gs_input_reset(), kPosted);
        for (const auto& [scan_code, pressed] : c.before) ASSERT_EQ(key(scan_code, pressed), kPosted) << c.name;
        platform.events->clear();
        ASSERT_EQ(key(c.scan_code, c.pressed), kPosted) << c.name;
        const auto events = posted();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].type, c.pressed ? EventType::KeyDown : EventType::KeyUp) << c.name;
        EXPECT_EQ(events[0].key_code, c.key_code) << c.name;
        EXPECT_EQ(events[0].flags, c.flags) << c.name;
        // Ordinary key events name the HID system state as their source. Text typed under secure
        // input uses a private source instead, as a later test checks.
        EXPECT_EQ(events[0].source, SourceState::HidSystem) << c.name;
    }
}

TEST_F(QuartzInputTest, CapsLockComesFromTheSessionAndUnknownKeysAreUnsupported) {
    // No Caps Lock key is pressed here. The flag has to come from the lock state that the platform
    // reports, not from the layer's record of held keys.
    platform.events->set_caps_lock(true);
    ASSERT_EQ(key(0x1E, true), kPosted);
    EXPECT_EQ(posted().back().flags, flags::kCapsLock);
    platform.events->clear();
    // 0xE01E shares its low byte with the letter at 0x1E but must not be taken for it. An
    // unsupported key returns kUnsupported and posts nothing.
    for (const std::int32_t unsupported : {0x57, 0x58, 0x00, 0x54, 0xE05E, 0xE01E}) {
        EXPECT_EQ(key(unsupported, true), kUnsupported) << std::hex << unsupported;
    }
    EXPECT_TRUE(posted().empty());
}

// The held record changes only when the event went out. Otherwise a failed Shift press would mark
// later keys as shifted, and a failed release would leave a key down that no reset would ever let
// go.
TEST_F(QuartzInputTest, AKeyThatCouldNotBePostedIsNotRecordedAsHeld) {
    platform.events->fail_events(EventType::KeyDown);
    EXPECT_EQ(key(0x2A, true), kEventFailed);
    platform.events->heal();
    ASSERT_EQ(key(0x1E, true), kPosted);
    EXPECT_EQ(posted().back().flags, 0u) << "Shift was never held";
    // Now the event source fails rather than the event. The release of 0x1E is lost, so the key
    // must stay on record and the reset below has to release it.
    platform.events->fail_sources_after(0);
    EXPECT_EQ(key(0x1E, false), kEventFailed);
    platform.events->heal();
    // Empties the record before the reset, so the one event counted next is the release that the
    // reset posts.
    platform.events->clear();
    ASSERT_EQ(lumaris_gs_input_reset(), kPosted);
    ASSERT_EQ(posted().size(), 1u) << "the A key is still held";
    EXPECT_EQ(posted()[0].key_code, 0x00);
}

// Moves add up from the starting point: (100, 100) becomes (110, 95), then (113, 99). With a
// button down the same call yields a drag of that button instead of a plain move, and button
// events carry the position reached so far.
TEST_F(QuartzInputTest, RelativeMovesAndDragsCarryTheirDeltas) {
    ASSERT_EQ(lumaris_gs_input_pointer_relative(10, -5), kPosted);
    ASSERT_EQ(lumaris_gs_input_mouse_button(2, 1), kPosted);
    ASSERT_EQ(lumaris_gs_input_pointer_relative(3, 4), kPosted);
    ASSERT_EQ(lumaris_gs_input_mouse_button(2, 0), kPosted);
    ASSERT_EQ(lumaris_gs_input_mouse_button(0, 1), kPosted);
    ASSERT_EQ(lumaris_gs_input_mouse_button(1, 1), kPosted);
    ASSERT_EQ(lumaris_gs_input_pointer_relative(1, 1), kPosted);
    const auto events = posted();
    // One event per call, in call order: move, button 2 down, drag, button 2 up, left down, right
    // down, drag.
    ASSERT_EQ(events.size(), 7u);

    EXPECT_EQ(events[0].type, EventType::MouseMoved);
    EXPECT_EQ(events[0].location, (platform::Point{110, 95}));
    EXPECT_EQ(events[0].delta_x, 10);
    EXPECT_EQ(events[0].delta_y, -5);
    EXPECT_EQ(events[1].type, EventType::OtherMouseDown);
    EXPECT_EQ(events[1].mouse_button, 2u);
    EXPECT_EQ(events[1].location, (platform::Point{110, 95}));
    EXPECT_EQ(events[2].type, EventType::OtherMouseDragged);
    EXPECT_EQ(events[2].mouse_button, 2u);
    EXPECT_EQ(events[2].location, (platform::Point{113, 99}));
    EXPECT_EQ(events[3].type, EventType::OtherMouseUp);
    EXPECT_EQ(events[4].type, EventType::LeftMouseDown);
    EXPECT_EQ(events[5].type, EventType::RightMouseDown);
    EXPECT_EQ(events[6].type, EventType::LeftMouseDragged) << "the left button wins";
    EXPECT_EQ(events[6].mouse_button, 0u);
}

// Four is the highest button number accepted. Buttons 2 and 4 are both OtherMouse events, so only
// mouse_button tells them apart. The refused button 5 leaves no event, which is why two are
// expected and not three.
TEST_F(QuartzInputTest, ButtonsAboveFourAreUnsupportedAndFourIsAnOtherButton) {
    EXPECT_EQ(lumaris_gs_input_mouse_button(5, 1), kUnsupported);
    ASSERT_EQ(lumaris_gs_input_mouse_button(4, 1), kPosted);
    ASSERT_EQ(lumaris_gs_input_mouse_button(4, 0), kPosted);
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, EventType::OtherMouseDown);
    EXPECT_EQ(events[0].mouse_button, 4u);
    EXPECT_EQ(events[1].type, EventType::OtherMouseUp);
}

// The arguments swap places on the way: the second one lands in wheel1 and the first in wheel2, so
// (-3, 120) gives wheel1 = 120 and wheel2 = -3.
TEST_F(QuartzInputTest, ScrollsInPixelsWithTwoWheels) {
    ASSERT_EQ(lumaris_gs_input_scroll(-3, 120), kPosted);
    const auto event = posted().at(0);
    EXPECT_EQ(event.type, EventType::ScrollWheel);
    EXPECT_EQ(event.wheel_count, 2);
    EXPECT_EQ(event.wheel1, 120);
    EXPECT_EQ(event.wheel2, -3);
}

// x and y run from 0 to 65535 over the whole streamed frame, bars included. `target` is in global
// display coordinates, so it contains the origin of the display's bounds.
struct AbsoluteCase {
    const char* name;
    std::uint32_t source_width, source_height;
    std::uint16_t x, y;
    platform::Point target;
};

TEST_F(QuartzInputTest, AbsolutePositionsUndoTheLetterBoxOfTheStreamedFrame) {
    // An origin away from (0, 0) makes a forgotten offset show up in the expected positions.
    platform.displays->set_displays({{.id = 7, .bounds = {100, 50, 1440, 900}}}, 7);
    // A 1440x900 display in a 1920x1080 frame is scaled by 1080/900 = 1.2 to a width of 1728,
    // which leaves bars of (1920 - 1728) / 2 = 96. So x = 1000 is frame column 29.3, inside the
    // bar, and is clamped to the left edge. The value 65535 reaches the last point, 100 + 1439,
    // not the edge beyond it. In the 1440x1080 frame the bars are 90 high, and y = 1000 is row
    // 16.5, clamped to the top. Without a source size the full range spans the display.
    const AbsoluteCase cases[] = {
        {"pillar-boxed left edge", 1920, 1080, 0, 0, {100, 50}},
        {"pillar-boxed last column", 1920, 1080, 65535, 65535, {100 + 1439, 50 + 899}},
        {"pillar-boxed inside the bar", 1920, 1080, 1000, 32768, {100, 50 + 899 * (32768 / 65535.0)}},
        {"pillar-boxed centre",
         1920,
         1080,
         32768,
         32768,
         {100 + 1439 * ((32768 / 65535.0 * 1920 - 96) / 1728), 50 + 899 * (32768 / 65535.0)}},
        {"no source size", 0, 0, 65535, 65535, {100 + 1439, 50 + 899}},
        {"letter-boxed top bar", 1440, 1080, 0, 1000, {100, 50}},
    };
    for (const auto& c : cases) {
        platform.events->clear();
        // Display 0 stands for the display named last in set_displays, here 7.
        ASSERT_EQ(lumaris_gs_input_pointer_absolute(0, c.source_width, c.source_height, c.x, c.y), kPosted) << c.name;
        const auto event = posted().at(0);
        EXPECT_EQ(event.type, EventType::MouseMoved) << c.name;
        // The expected values are computed in floating point, perhaps in another order than in the
        // layer, so they are compared with a tolerance.
        EXPECT_NEAR(event.location.x, c.target.x, 1e-6) << c.name;
        EXPECT_NEAR(event.location.y, c.target.y, 1e-6) << c.name;
        // Unlike a relative move, an absolute one reports no horizontal delta.
        EXPECT_EQ(event.delta_x, 0) << c.name;
    }
}

TEST_F(QuartzInputTest, AbsolutePositionsFollowMirroringAndRefuseUnusableDisplays) {
    // Display 1 is the default and mirrors display 2, so both 0 and 1 must resolve to 2. Displays
    // 3 and 4 are known but unusable for different reasons, and 9 does not exist.
    platform.displays->set_displays({{.id = 1, .bounds = {0, 0, 800, 600}, .mirrors = 2},
                                     {.id = 2, .bounds = {800, 0, 1000, 500}},
                                     {.id = 3, .bounds = {0, 0, 0, 0}},
                                     {.id = 4, .bounds = {0, 0, 100, 100}, .online = false}},
                                    1);
    // Has to exist before the first pointer call, because that call is the one expected to log the
    // mapping.
    testing::LogCapture log;
    ASSERT_EQ(lumaris_gs_input_pointer_absolute(0, 0, 0, 0, 0), kPosted);
    ASSERT_EQ(lumaris_gs_input_pointer_absolute(1, 0, 0, 65535, 0), kPosted);
    const auto events = posted();
    EXPECT_EQ(events.at(0).location, (platform::Point{800, 0})) << "display 1 mirrors display 2";
    EXPECT_EQ(events.at(1).location, (platform::Point{800 + 999, 0}));
    // The status separates two situations: a display that is found but has no area gives
    // kEventFailed, while one that is offline or unknown gives kUnsupported.
    EXPECT_EQ(lumaris_gs_input_pointer_absolute(3, 0, 0, 0, 0), kEventFailed) << "empty bounds";
    EXPECT_EQ(lumaris_gs_input_pointer_absolute(4, 0, 0, 0, 0), kUnsupported) << "offline";
    EXPECT_EQ(lumaris_gs_input_pointer_absolute(9, 0, 0, 0, 0), kUnsupported) << "unknown";

    const auto output = log.text();
    const std::string mapped = "[LumarisGameStream] absolute pointer now maps onto display 2 (bounds=800,0 1000x500)";
    EXPECT_NE(output.find(mapped), std::string::npos) << output;
    // Equal first and last positions mean a single occurrence. Both searches would also agree if
    // the text were absent, which the check above rules out.
    EXPECT_EQ(output.find(mapped), output.rfind(mapped)) << "logged once per change of display";
}

TEST_F(QuartzInputTest, TextIsAttachedToOneKeyStrokeOutsideSecureInput) {
    // Eleven UTF-8 bytes become eight UTF-16 units: the accented letter shrinks from two bytes to
    // one unit, and the emoji from four bytes to a surrogate pair. The whole string goes out on
    // one down and up pair, and both events carry it.
    ASSERT_EQ(text("h\xC3\xA9llo \xF0\x9F\x98\x80"), kPosted);
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        EXPECT_EQ(event.key_code, 0);
        EXPECT_EQ(event.flags, 0u);
        EXPECT_EQ(event.text, u"h\u00e9llo \U0001F600");
    }
    EXPECT_EQ(events[0].type, EventType::KeyDown);
    EXPECT_EQ(events[1].type, EventType::KeyUp);
}

TEST_F(QuartzInputTest, TextArgumentsAreChecked) {
    EXPECT_EQ(lumaris_gs_input_text_utf8(nullptr, 1), kInvalidArgument);
    EXPECT_EQ(text(""), kInvalidArgument);
    // The limit is 65536 bytes: one more is refused here, and exactly that many pass at the end of
    // the test.
    EXPECT_EQ(text(std::string(65537, 'a')), kInvalidArgument);
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. Malformed text is refused
    // outright, with nothing posted for it.
    EXPECT_EQ(text("\xC3\x28"), kInvalidArgument);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(text(std::string(65536, 'a')), kPosted);
}

// One row: `strokes` has one entry per character of `text`, and a stroke produces two events.
struct SecureCase {
    const char* name;
    std::string text;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> strokes;  // key code and flags per character
};

TEST_F(QuartzInputTest, SecureInputTypesAsciiAsKeyStrokesOfTheLayout) {
    // With secure input on, text is no longer attached to an event. Characters are looked up in
    // the keyboard layout and typed as real keys, so the events must have an empty `text`.
    platform.events->set_secure_event_input(true);
    // Shift appears only as a flag on the stroke, never as a key event of its own: "Hi!" is three
    // strokes and six events, of which the first and last pairs carry kShift.
    const SecureCase cases[] = {
        {"capital letter", "A", {{0x00, flags::kShift}}},
        {"word", "Hi!", {{0x04, flags::kShift}, {0x22, 0}, {0x12, flags::kShift}}},
        {"keypad comes first for *", "*", {{0x43, 0}}},
        {"space", " ", {{0x31, 0}}},
    };
    for (const auto& c : cases) {
        platform.events->clear();
        ASSERT_EQ(text(c.text), kPosted) << c.name;
        const auto events = posted();
        ASSERT_EQ(events.size(), c.strokes.size() * 2) << c.name;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, i % 2 == 0 ? EventType::KeyDown : EventType::KeyUp) << c.name;
            // Down and up of one character sit next to each other, so events 0 and 1 belong to
            // stroke 0, events 2 and 3 to stroke 1.
            EXPECT_EQ(events[i].key_code, c.strokes[i / 2].first) << c.name << " " << i;
            EXPECT_EQ(events[i].flags, c.strokes[i / 2].second) << c.name << " " << i;
            EXPECT_EQ(events[i].source, SourceState::Private) << c.name;
            EXPECT_TRUE(events[i].text.empty()) << c.name;
        }
    }
}

// The second argument of set() is the modifier state under which the key gives the text. State 8
// comes back as kOption and 10 as kShift | kOption, so the character alone decides which modifiers
// the stroke carries.
TEST_F(QuartzInputTest, SecureInputTriesOptionStatesAfterShift) {
    platform::KeyboardLayout layout;
    layout.set(0x05, 8, u"@");
    layout.set(0x06, 10, u"#");
    layout.set(0x07, 0, u"ab");  // two units never count
    platform.events->set_keyboard_layout(std::make_shared<const platform::KeyboardLayout>(layout));
    platform.events->set_secure_event_input(true);
    ASSERT_EQ(text("@#"), kPosted);
    const auto events = posted();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].key_code, 0x05);
    EXPECT_EQ(events[0].flags, flags::kOption);
    EXPECT_EQ(events[2].key_code, 0x06);
    EXPECT_EQ(events[2].flags, flags::kShift | flags::kOption);
    // The only entry containing an "a" is the two-unit one, so the letter counts as untypable.
    EXPECT_EQ(text("a"), kUnsupported);
}

// Text is either typed completely or not at all. "ok" could be typed, yet the accented letter
// after it makes the whole call fail before the first stroke. The final check covers all calls of
// the test together.
TEST_F(QuartzInputTest, SecureInputFailsWholeBeforePostingAnything) {
    platform.events->set_secure_event_input(true);
    EXPECT_EQ(text("ok \xC3\xA9"), kUnsupported) << "a character that cannot be typed";
    EXPECT_EQ(text("tab\t"), kUnsupported) << "not printable";
    // Key strokes have a much lower limit than attached text, where 65536 bytes pass.
    EXPECT_EQ(text(std::string(1025, 'a')), kInvalidArgument) << "too long for key strokes";
    // Failing only KeyUp shows that the events are all created before the first is posted.
    // Otherwise the KeyDown of "a" would be out already and the key would look stuck.
    platform.events->fail_events(EventType::KeyUp);
    EXPECT_EQ(text("abc"), kEventFailed);
    platform.events->heal();
    platform.events->set_keyboard_layout(nullptr);
    EXPECT_EQ(text("abc"), kUnsupported) << "no ASCII-capable layout";
    EXPECT_TRUE(posted().empty());
}

TEST_F(QuartzInputTest, SecureInputThatEndsBeforePostingPostsNothing) {
    // The scripted answers are true, then false: the text is prepared for secure input, but the
    // state has changed by the time the strokes would go out. The layer gives up instead of
    // posting them.
    platform.events->set_secure_event_input(false, {true, false});
    EXPECT_EQ(text("abc"), kUnsupported);
    EXPECT_TRUE(posted().empty());
}

// The first argument holds the wanted states, the second says which of them to apply. Caps Lock is
// bit 0x2, so (0x3, 0x1) asks for nothing that is honoured. A toggle is one stroke of key 0x39,
// which is why it must be sent only when the current state differs: a repeated request would
// switch the lock off again.
TEST_F(QuartzInputTest, LockKeysToggleCapsLockOnlyWhenItDiffers) {
    EXPECT_EQ(lumaris_gs_input_lock_keys(0x3, 0x1), kPosted);
    EXPECT_TRUE(posted().empty()) << "only Caps Lock is honoured";
    EXPECT_EQ(lumaris_gs_input_lock_keys(0x2, 0x2), kPosted);
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key_code, 0x39);
    EXPECT_EQ(events[0].type, EventType::KeyDown);
    EXPECT_EQ(events[1].type, EventType::KeyUp);
    EXPECT_EQ(lumaris_gs_input_lock_keys(0x2, 0x2), kPosted);
    EXPECT_EQ(posted().size(), 2u) << "already on";
    EXPECT_EQ(lumaris_gs_input_lock_keys(0x0, 0x2), kPosted);
    EXPECT_EQ(posted().size(), 4u);
}

// Reset lets go of mouse buttons first, then ordinary keys, then modifiers. The letter is
// therefore released with kShift still set, matching how it was pressed, and Shift goes up last
// with no flags left.
TEST_F(QuartzInputTest, ResetReleasesButtonsThenKeysWithTheModifiersStillHeld) {
    ASSERT_EQ(key(0x2A, true), kPosted);
    ASSERT_EQ(key(0x1E, true), kPosted);
    ASSERT_EQ(lumaris_gs_input_mouse_button(1, 1), kPosted);
    platform.events->clear();
    ASSERT_EQ(lumaris_gs_input_reset(), kPosted);
    const auto events = posted();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, EventType::RightMouseUp);
    EXPECT_EQ(events[1].type, EventType::KeyUp);
    EXPECT_EQ(events[1].key_code, 0x00);
    EXPECT_EQ(events[1].flags, flags::kShift);
    EXPECT_EQ(events[2].key_code, 0x38);
    EXPECT_EQ(events[2].flags, 0u);

    // A second reset shows that the first one emptied the record and did not merely post the
    // releases.
    platform.events->clear();
    ASSERT_EQ(lumaris_gs_input_reset(), kPosted);
    EXPECT_TRUE(posted().empty()) << "nothing is held any more";
}

// A key whose release fails stays on record, so that calling reset again can still let it go.
// Dropping it would leave the key down for good.
TEST_F(QuartzInputTest, ResetReportsAKeyItCouldNotReleaseAndKeepsItHeld) {
    ASSERT_EQ(key(0x1E, true), kPosted);
    platform.events->fail_events(EventType::KeyUp);
    EXPECT_EQ(lumaris_gs_input_reset(), kEventFailed);
    platform.events->heal();
    platform.events->clear();
    EXPECT_EQ(lumaris_gs_input_reset(), kPosted);
    EXPECT_EQ(posted().size(), 1u);
}

}  // namespace
}  // namespace lumaris::native::macos
