#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "key_press_reader.hpp"
#include "xcb_connection.hpp"
#include "xcb_event_poster.hpp"
#include "xcb_keyboard_mapping.hpp"
#include "xvfb_server.hpp"

namespace lumaris::platform {
namespace {

using lumaris::testing::XvfbServer;
using testing::KeyPressReader;

// macOS key codes, named by the keys of a US keyboard.
constexpr std::uint16_t kKey3 = 0x14, kKey7 = 0x1A, kKeyY = 0x10, kKeyZ = 0x06, kKeyMinus = 0x1B;
constexpr std::uint16_t kKeyLeftBracket = 0x21, kKeySemicolon = 0x29, kKeyQuote = 0x27, kKeyShift = 0x38;

// A key pressed on the viewer, with Shift held there or not.
struct PhysicalKey {
    std::uint16_t key_code;
    bool shift;
};

// The keys where a German keyboard has ä ö ü ß z y, then Shift with the keys of 3 and 7.
constexpr PhysicalKey kGermanLetterKeys[] = {
    {kKeyQuote, false}, {kKeySemicolon, false}, {kKeyLeftBracket, false},
    {kKeyMinus, false}, {kKeyY, false},         {kKeyZ, false},
    {kKey3, true},      {kKey7, true},
};

// Each test gets its own X server with the poster on it. A layout is set while the poster's
// connection keeps the server up: the server resets its keymap once its last client has gone.
class XcbEventPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbServer::find_program("Xvfb") || !XvfbServer::find_program("setxkbmap")) {
            GTEST_SKIP() << "Xvfb and setxkbmap are needed";
        }
        const auto started = XvfbServer::start(server_);
        ASSERT_TRUE(started) << "Xvfb did not come up";
        display_ = *started;
        connection_ = XcbConnection::open(display_.c_str());
        ASSERT_TRUE(connection_);
        poster_ = std::make_shared<XcbEventPoster>(
            connection_, std::make_shared<ManualTimerSource>(std::make_shared<ManualClock>()));
    }

    // Sets the session's layout, and opens a window with the focus that reads keys in it.
    std::unique_ptr<KeyPressReader> use_layout(const std::string& layout) {
        const auto command = "setxkbmap -display " + display_ + " -layout " + layout;
        if (std::system(command.c_str()) != 0) return nullptr;
        auto reader = std::make_unique<KeyPressReader>(display_);
        return reader->ready() ? std::move(reader) : nullptr;
    }

    void post_key(std::uint16_t key_code, bool down, std::uint64_t flags) {
        poster_->post(
            InputEvent{.type = down ? EventType::KeyDown : EventType::KeyUp, .flags = flags, .key_code = key_code});
    }

    // As the viewer's keyboard sends it: Shift pressed as a key and named in the flags of the keys
    // typed while it is held.
    void type(const PhysicalKey& key) {
        const std::uint64_t flags = key.shift ? event_flags::kShift : 0;
        if (key.shift) post_key(kKeyShift, true, flags);
        post_key(key.key_code, true, flags);
        post_key(key.key_code, false, flags);
        if (key.shift) post_key(kKeyShift, false, 0);
    }

    XvfbServer server_;
    std::string display_;
    std::shared_ptr<XcbConnection> connection_;
    std::shared_ptr<XcbEventPoster> poster_;
};

// A key types what the session's layout has at its position, as a keyboard plugged into the
// machine would, and follows the layout when it changes; no keycode is bound for it.
TEST_F(XcbEventPosterTest, KeysTypeWhatTheSessionsLayoutHasAtTheirPosition) {
    const struct {
        const char* layout;
        std::u32string typed;
    } cases[] = {
        {"de", U"\u00e4\u00f6\u00fc\u00dfzy\u00a7/"},
        {"us", U"';[-yz#&"},
        {"de", U"\u00e4\u00f6\u00fc\u00dfzy\u00a7/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const auto reader = use_layout(c.layout);
        ASSERT_TRUE(reader) << "the layout was not set";
        const auto spare_before = XcbKeyboardMapping::fetch(*connection_)->unused_keycodes();
        for (const auto& key : kGermanLetterKeys) type(key);
        EXPECT_EQ(reader->typed(c.typed.size() + 1), c.typed);
        EXPECT_EQ(XcbKeyboardMapping::fetch(*connection_)->unused_keycodes(), spare_before);
    }
}

// The layout that secure text translates characters with is the session's: a key chosen from it
// for a character types that character once posted, with Shift named only in the flags.
TEST_F(XcbEventPosterTest, TheLayoutIsTheSessionsAndEachOfItsCharactersTypesBack) {
    const struct {
        const char* layout;
        std::u16string at_z, at_y, at_quote, shifted_3;
    } cases[] = {
        {"us", u"z", u"y", u"'", u"#"},
        {"de", u"y", u"z", u"\u00e4", u"\u00a7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const auto reader = use_layout(c.layout);
        ASSERT_TRUE(reader) << "the layout was not set";
        const auto layout = poster_->current_keyboard_layout();
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->translate(kKeyZ, 0), c.at_z);
        EXPECT_EQ(layout->translate(kKeyY, 0), c.at_y);
        EXPECT_EQ(layout->translate(kKeyQuote, 0), c.at_quote);
        EXPECT_EQ(layout->translate(kKey3, 2), c.shifted_3);
        EXPECT_EQ(layout->translate(kKeyZ, 8), u"") << "Option chooses no level";

        std::u32string expected;
        for (char16_t character = 0x20; character <= 0x7e; ++character) {
            bool found = false;
            for (const auto& [state, flags] : {std::pair{0u, std::uint64_t{0}}, std::pair{2u, event_flags::kShift}}) {
                for (std::uint16_t key = 0; key < KeyboardLayout::kKeyCodes && !found; ++key) {
                    if (layout->translate(key, state) != std::u16string(1, character)) continue;
                    post_key(key, true, flags);
                    post_key(key, false, flags);
                    expected.push_back(character);
                    found = true;
                }
            }
        }
        EXPECT_GT(expected.size(), 80u) << "the layout's printable ASCII, but those on other levels";
        EXPECT_EQ(reader->typed(expected.size() + 1), expected);
    }
}

// A key held on the machine's own keyboard is down at its position, whatever it types there.
TEST_F(XcbEventPosterTest, KeyStateIsThatOfTheKeysPosition) {
    ASSERT_TRUE(use_layout("de"));
    const auto keyboard = XcbConnection::open(display_.c_str());
    ASSERT_TRUE(keyboard);
    constexpr xcb_keycode_t kKeycodeAtZ = 52;  // where German has y
    for (const bool down : {true, false}) {
        xcb_test_fake_input(keyboard->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kKeycodeAtZ, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        ASSERT_TRUE(keyboard->sync());
        EXPECT_EQ(poster_->key_state(SourceState::CombinedSession, kKeyZ), down);
        EXPECT_FALSE(poster_->key_state(SourceState::CombinedSession, kKeyY));
    }
}

TEST_F(XcbEventPosterTest, BrightnessKeysPressTheSessionsBrightnessKeys) {
    const auto reader = use_layout("de");
    ASSERT_TRUE(reader);
    for (const std::int64_t key_type : {2, 3}) {
        for (const std::int64_t direction : {0x0A, 0x0B}) {
            poster_->post(InputEvent{.type = EventType::SystemDefined,
                                     .subtype = 8,
                                     .data1 = key_type * 0x10000 + direction * 0x100,
                                     .data2 = -1});
        }
    }
    const auto presses = reader->presses(3);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0].keysym, XKB_KEY_XF86MonBrightnessUp);
    EXPECT_EQ(presses[1].keysym, XKB_KEY_XF86MonBrightnessDown);
}

}  // namespace
}  // namespace lumaris::platform
