/*
 * Sends remote input through the macOS backend and checks which events a recording platform
 * receives. Input dispatched for a session is also entered in that session's ledger of held keys
 * and buttons, and the ledgers together decide whether a release is posted. Several tests
 * therefore probe the ledger from outside: they send a release and see whether an event follows.
 * Failures are compared as full error texts, mostly on both the plain path and the session path,
 * which must agree.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "gamestream_backend_macos/lumaris_gs_input.h"
#include "gamestream_backend_macos/macos_gamestream_backend.hpp"
#include "support/log_capture.hpp"
#include "support/recording_platform.hpp"

namespace lumaris::native {
namespace {

using platform::EventType;
using service::GameStreamInputEvent;
using service::GameStreamKey;
using service::GameStreamMouseButton;
using service::GameStreamMouseButtonEvent;
using service::GameStreamPositionedMouseButton;

// The same key in two numberings: 0x1E goes into the backend and 0x00 must come out in the posted
// event. Shift likewise goes in as 0x2A and comes out as 0x38.
constexpr std::uint32_t kKeyA = 0x1E;
constexpr std::uint16_t kMacKeyA = 0x00;
constexpr std::uint32_t kLeftShift = 0x2A;

class MacOsInputDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lumaris_gs_input_reset(), 0);  // the input layer's record is process-wide
        // The reset may itself post releases for input an earlier test left held, and those must
        // not count here.
        platform.events->clear();
    }

    std::vector<EventType> posted_types() const {
        std::vector<EventType> types;
        for (const auto& event : platform.events->events()) types.push_back(event.type);
        return types;
    }

    std::size_t posted(EventType type) const {
        return static_cast<std::size_t>(std::ranges::count(posted_types(), type));
    }

    static GameStreamInputEvent key(std::uint32_t code, bool pressed) { return GameStreamKey{code, pressed}; }
    static GameStreamInputEvent left(bool pressed) {
        return GameStreamMouseButtonEvent{GameStreamMouseButton::Left, pressed};
    }

    // Declared before the backend, so the recording platform exists when the backend is built and
    // outlives it.
    testing::RecordingPlatform platform;
    service::MacOsGameStreamBackend backend;
};

// Gives success a text of its own, so a table of cases can list successes and failures in one
// column.
std::string error_text(const service::GameStreamBackendResult<void>& result) {
    return result ? std::string("success") : result.error().message();
}

// Presses pass straight through because a repeated key-down is how auto-repeat reaches
// applications. A release is held back while another session still has the key down: three presses
// from two sessions give three downs and a single up.
TEST_F(MacOsInputDispatchTest, EveryPressOfAKeyIsPostedButOnlyTheLastReleaseIs) {
    ASSERT_TRUE(backend.dispatch_input_for_session(1, key(kKeyA, true)));
    ASSERT_TRUE(backend.dispatch_input_for_session(2, key(kKeyA, true)));
    ASSERT_TRUE(backend.dispatch_input_for_session(1, key(kKeyA, true))) << "auto-repeat";
    EXPECT_EQ(posted(EventType::KeyDown), 3u);
    ASSERT_TRUE(backend.dispatch_input_for_session(1, key(kKeyA, false)));
    EXPECT_EQ(posted(EventType::KeyUp), 0u) << "session 2 still holds it";
    ASSERT_TRUE(backend.dispatch_input_for_session(2, key(kKeyA, false)));
    ASSERT_EQ(posted(EventType::KeyUp), 1u);
    EXPECT_EQ(platform.events->events().back().key_code, kMacKeyA);
    // Session 3 never pressed the key, so its release finds no hold to end. It still reports
    // success.
    ASSERT_TRUE(backend.dispatch_input_for_session(3, key(kKeyA, false))) << "a stray release";
    EXPECT_EQ(posted(EventType::KeyUp), 1u);
}

// Unlike keys, a button has no auto-repeat, so a press is posted just when nobody holds the button
// yet. Three presses and two releases from two sessions come out as one down and one up.
TEST_F(MacOsInputDispatchTest, AButtonHeldByTwoSessionsIsPressedAndReleasedOnce) {
    ASSERT_TRUE(backend.dispatch_input_for_session(1, left(true)));
    ASSERT_TRUE(backend.dispatch_input_for_session(2, left(true)));
    ASSERT_TRUE(backend.dispatch_input_for_session(1, left(true))) << "a duplicate press";
    EXPECT_EQ(posted_types(), (std::vector{EventType::LeftMouseDown}));
    ASSERT_TRUE(backend.dispatch_input_for_session(1, left(false)));
    EXPECT_EQ(posted(EventType::LeftMouseUp), 0u);
    ASSERT_TRUE(backend.dispatch_input_for_session(2, left(false)));
    EXPECT_EQ(posted_types(), (std::vector{EventType::LeftMouseDown, EventType::LeftMouseUp}));
}

TEST_F(MacOsInputDispatchTest, ResettingASessionReleasesWhatItAloneHeld) {
    ASSERT_TRUE(backend.dispatch_input_for_session(1, key(kLeftShift, true)));
    ASSERT_TRUE(backend.dispatch_input_for_session(1, left(true)));
    ASSERT_TRUE(backend.dispatch_input_for_session(1, key(kKeyA, true)));
    ASSERT_TRUE(backend.dispatch_input_for_session(2, key(kKeyA, true)));
    // Drops the presses, so that the counts below cover the reset alone.
    platform.events->clear();
    ASSERT_TRUE(backend.reset_input_for_session(1));
    const auto events = platform.events->events();
    // Session 1 held Shift, A and the left button, but session 2 also holds A. Two releases
    // remain, the key before the button.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, EventType::KeyUp);
    EXPECT_EQ(events[0].key_code, 0x38) << "Shift";
    EXPECT_EQ(events[1].type, EventType::LeftMouseUp);
    ASSERT_TRUE(backend.reset_input_for_session(1));
    EXPECT_EQ(platform.events->events().size(), 2u) << "a second reset does nothing";
    ASSERT_TRUE(backend.dispatch_input_for_session(2, key(kKeyA, false)));
    EXPECT_EQ(platform.events->events().back().type, EventType::KeyUp) << "session 2 releases its own key";

    ASSERT_TRUE(backend.dispatch_input_for_session(3, left(true)));
    ASSERT_TRUE(backend.reset_all_input());
    EXPECT_EQ(platform.events->events().back().type, EventType::LeftMouseUp);
    platform.events->clear();
    // The full reset already posted this button's release and emptied the ledger, so the late
    // release from session 3 must not produce a second one.
    ASSERT_TRUE(backend.dispatch_input_for_session(3, left(false)));
    EXPECT_TRUE(platform.events->events().empty()) << "every ledger is gone";
}

TEST_F(MacOsInputDispatchTest, EventsTheSystemCannotTakeFailWithTheirLabel) {
    struct Case {
        const char* name;
        GameStreamInputEvent event;
        std::string error;
    };
    // Matters for the text case: with secure input on, the character can't be typed and the
    // dispatch has to fail. The gamepad cases fail regardless, and the empty text succeeds because
    // there is nothing to type.
    platform.events->set_secure_event_input(true);
    const Case cases[] = {
        {"gamepad connect", service::GameStreamGamepadEvent{service::GameStreamGamepadConnect{2}},
         "input injection failed: virtual gamepad input is not supported on macOS: Connect { gamepad_id: 2 }"},
        {"gamepad axis", service::GameStreamGamepadEvent{service::GameStreamGamepadAxis{1, 3, 0.5f}},
         "input injection failed: virtual gamepad input is not supported on macOS: Axis { gamepad_id: 1, axis: 3, "
         "value: 0.5 }"},
        {"text secure input cannot type", service::GameStreamText{"\xC3\xA9"},
         "input injection failed: text event is unsupported on macOS"},
        {"empty text", service::GameStreamText{""}, "success"},
    };
    // Both paths run for each case, so recording input for a session can't change the reported
    // error.
    for (const auto& [name, event, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_text(backend.dispatch_input(event)), error);
        EXPECT_EQ(error_text(backend.dispatch_input_for_session(1, event)), error);
    }
    EXPECT_TRUE(platform.events->events().empty());
}

TEST_F(MacOsInputDispatchTest, APointerThatCannotBePlacedLeavesTheButtonAloneOnBothPaths) {
    // The only display is offline, which leaves no place to put the pointer. Pressing anyway would
    // click wherever the pointer happens to be, so the button must be left out as well.
    platform.displays->set_displays({{.id = 1, .online = false}}, 1);
    const GameStreamInputEvent press = GameStreamPositionedMouseButton{10, 10, GameStreamMouseButton::Left, true};
    const std::string expected =
        "input injection failed: position pointer for mouse button event is unsupported on macOS";
    EXPECT_EQ(error_text(backend.dispatch_input(press)), expected);
    EXPECT_EQ(error_text(backend.dispatch_input_for_session(1, press)), expected);
    EXPECT_TRUE(platform.events->events().empty());
    // Bringing the display back rules it out as the reason why the release below posts nothing.
    platform.displays->set_displays({{.id = 1}}, 1);
    ASSERT_TRUE(backend.dispatch_input_for_session(1, left(false))) << "the failed press was not recorded";
    EXPECT_TRUE(platform.events->events().empty());
}

TEST_F(MacOsInputDispatchTest, AnUntrustedProcessPostsNothingAndRecordsNothing) {
    platform.permissions->set_accessibility_trusted(false);
    // Key, button and scroll are tried in turn, since the permission must be checked before any of
    // them is posted or recorded.
    for (const auto& event : {key(kKeyA, true), left(true), GameStreamInputEvent{service::GameStreamScroll{0, 1}}}) {
        EXPECT_EQ(error_text(backend.dispatch_input(event)), "required input injection permission is not granted");
        EXPECT_EQ(error_text(backend.dispatch_input_for_session(1, event)),
                  "required input injection permission is not granted");
    }
    platform.permissions->set_accessibility_trusted(true);
    // With permission restored, a recorded press would now give a key-up. Silence shows that the
    // refused press left no entry in the ledger.
    ASSERT_TRUE(backend.dispatch_input_for_session(1, key(kKeyA, false)));
    EXPECT_TRUE(platform.events->events().empty());
}

TEST_F(MacOsInputDispatchTest, ButtonsAndPositionsReachTheInputLayer) {
    // Has to exist before the first dispatch, or the lines checked below would not be captured.
    testing::LogCapture log;
    ASSERT_TRUE(backend.dispatch_input(GameStreamMouseButtonEvent{GameStreamMouseButton::Back, true}));
    ASSERT_EQ(platform.events->events().size(), 1u);
    EXPECT_EQ(platform.events->events()[0].type, EventType::OtherMouseDown);
    // Back has no event type of its own: it is posted as an "other" button and told apart by the
    // number 3.
    EXPECT_EQ(platform.events->events()[0].mouse_button, 3u);
    EXPECT_TRUE(log.contains("injected mouse button Back pressed=true (status 0)"));

    ASSERT_TRUE(backend.dispatch_input(GameStreamPositionedMouseButton{65535, 0, GameStreamMouseButton::Right, true}));
    const auto events = platform.events->events();
    // One event is the earlier Back press. The positioned press adds two, with the button last, so
    // that the click lands at the new place.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].type, EventType::RightMouseDown);
    // Positions arrive on a scale from 0 to 65535, not in pixels: 65535 lands on x 1919 and 0
    // stays 0. The log line keeps the incoming numbers.
    EXPECT_EQ(events[2].location, (platform::Point{1919, 0}));
    EXPECT_TRUE(log.contains("injected positioned mouse button Right pressed=true at (65535, 0) (status 0)"));
}

}  // namespace
}  // namespace lumaris::native
