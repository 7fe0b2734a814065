/*
 * Checks how raw pad input (pad name, button flag, key, value) becomes numbered button and axis
 * events. The fixture emits the source's signal by hand, the service translates it, and the
 * forwarding callback appends the result to a list that the tests compare. Forwarding has to start
 * first, because the callback is what fills that list. One table test calls the key mapping
 * directly, and the last test feeds SDL's virtual joystick through source, service and callback,
 * where it must wait for results.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <SDL.h>

#include "await_task.hpp"
#include "session/gamepad_service.hpp"
#include "session/sdl_gamepad_source.hpp"

// Gamepad plugin events turned into the system's gamepad events, from a scripted plugin and from
// SDL with a virtual controller.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

class GamepadServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests read the list right after emitting, without waiting, so they rely on the
        // callback running within the emit call.
        service.startForwarding([this](const GamepadEvent& event) { sent.push_back(event); });
    }

    // The value is raw and its range depends on the key: 0 to 1 for buttons, 0 to 65535 for axes,
    // hundredths of a degree for the hat.
    void emit(const char* pad, bool button, const char* key, double value) {
        Q_EMIT source.gamepadEvent({QString::fromLatin1(pad), button, QString::fromLatin1(key), value});
    }

    // The expected id comes from the service's own mapping of the pad's name, so no test fixes an
    // id. Fields left unnamed keep their defaults.
    GamepadEvent button(const char* pad, int number, bool pressed) const {
        return {.gamepadId = GamepadService::gamepadNumber(QString::fromLatin1(pad)),
                .eventType = "button",
                .button = number,
                .pressed = pressed};
    }

    GamepadEvent axis(const char* pad, int number, double value) const {
        return {.gamepadId = GamepadService::gamepadNumber(QString::fromLatin1(pad)),
                .eventType = "axis",
                .axis = number,
                .value = value};
    }

    GamepadEvent simple(const char* pad, const char* type) const {
        return {.gamepadId = GamepadService::gamepadNumber(QString::fromLatin1(pad)), .eventType = type};
    }

    // Declared before the service, which is built from a reference to it and so must be destroyed
    // first.
    GamepadEventSource source;
    GamepadService service{source};
    std::vector<GamepadEvent> sent;
};

TEST(GamepadButtons, KeysMapToTheSystemsNumbering) {
    struct Case {
        const char* key;
        std::optional<int> button;
    };
    // Case does not matter, and one button has several spellings. A bare or "button-" number is
    // mostly taken as it is, but 10 becomes 14, the same as "Xbox" and "home"; the 10 of the
    // system's numbering is reached by "DPadUp". Unknown names and 15 give no button.
    const Case cases[] = {
        {"BUTTON-10", 14},
        {"button-3", 3},
        {"button-15", std::nullopt},
        {"button-x", std::nullopt},
        {"KEYCODE_BUTTON_L2", 4},
        {"keycode_dpad_right", 13},
        {"12", 12},
        {"10", 14},
        {"A", 0},
        {"y", 3},
        {"LeftBumper", 4},
        {"rb", 5},
        {"Select", 6},
        {"Start", 7},
        {"LeftThumb", 8},
        {"r3", 9},
        {"DPadUp", 10},
        {"dpad_down", 11},
        {"dpad_left", 12},
        {"Xbox", 14},
        {"home", 14},
        {"trigger", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(gamepadButtonForKey(QString::fromLatin1(c.key)), c.button);
    }
}

// A button counts as pressed above one half: 0.51 presses, exactly 0.5 releases. The unknown key
// "wheel" adds no event, and the second input of a pad does not announce it again.
TEST_F(GamepadServiceTest, EachPadIsConnectedBeforeItsFirstEvent) {
    emit("pad-a", true, "a", 0.51);
    emit("pad-a", true, "a", 0.5);
    emit("pad-b", true, "guide", 1);
    emit("pad-b", true, "wheel", 1);
    EXPECT_EQ(sent, (std::vector<GamepadEvent>{simple("pad-a", "connected"), button("pad-a", 0, true),
                                               button("pad-a", 0, false), simple("pad-b", "connected"),
                                               button("pad-b", 14, true)}));
}

// The vertical axis is turned round: raw 0 gives 1.0 and 65535 gives -1.0, while the horizontal
// one keeps its direction. One raw dwZpos value feeds two axes that mirror each other, so 0 gives
// 0.0 on axis 4 and 1.0 on axis 5. The keys dwVpos and dwQpos give nothing.
TEST_F(GamepadServiceTest, AnalogValuesBecomeAxes) {
    emit("pad", false, "dwYpos", 0);
    emit("pad", false, "DWYPOS", 65535);
    emit("pad", false, "dwXpos", 65535);
    emit("pad", false, "dwZpos", 0);
    emit("pad", false, "dwZpos", 65535);
    emit("pad", false, "dwVpos", 100);
    emit("pad", false, "dwQpos", 100);
    EXPECT_EQ(sent, (std::vector<GamepadEvent>{simple("pad", "connected"), axis("pad", 1, 1.0), axis("pad", 1, -1.0),
                                               axis("pad", 0, 1.0), axis("pad", 4, 0.0), axis("pad", 5, 1.0),
                                               axis("pad", 4, 1.0), axis("pad", 5, 0.0)}));
}

// Just the changes between two hat positions are sent. 4500 is up and right, so 10 and 13 are
// pressed; 9000 is right alone, so 10 is released; 65535 is the centre and releases 13. From 36000
// to 31500, up stays held without a second event and left, 12, is added.
TEST_F(GamepadServiceTest, TheHatPressesAndReleasesDpadDirections) {
    emit("pad", false, "pov", 4500);
    emit("pad", false, "pov", 9000);
    emit("pad", false, "pov", 65535);
    emit("pad", false, "pov", 36000);
    emit("pad", false, "pov", 31500);
    EXPECT_EQ(sent, (std::vector<GamepadEvent>{simple("pad", "connected"), button("pad", 10, true),
                                               button("pad", 13, true), button("pad", 10, false),
                                               button("pad", 13, false), button("pad", 10, true),  // 36000 is up alone
                                               button("pad", 12, true)}));
}

TEST_F(GamepadServiceTest, StoppingDisconnectsEveryKnownPadAndForwardsNothingMore) {
    emit("pad-a", true, "a", 1);
    emit("pad-b", true, "b", 1);
    sent.clear();
    service.stopForwarding();
    ASSERT_EQ(sent.size(), 2u);
    // The order in which the two pads are disconnected is left open.
    for (const GamepadEvent& event : sent) EXPECT_EQ(event.eventType, "disconnected");
    emit("pad-a", true, "a", 1);
    EXPECT_EQ(sent.size(), 2u);
}

// SDL's virtual joystick with the standard controller layout stands for a real pad.
TEST(SdlGamepadSource, AVirtualControllersInputIsForwarded) {
    SdlGamepadSource sdl;
    if (!sdl.started()) GTEST_SKIP() << "SDL's game-controller subsystem is unavailable";
    GamepadService service(sdl);
    std::vector<GamepadEvent> sent;
    service.startForwarding([&sent](const GamepadEvent& event) { sent.push_back(event); });

    SDL_VirtualJoystickDesc description{};
    // SDL checks this version field and refuses a description whose version does not match.
    description.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    description.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // With the full number of axes and buttons, SDL's controller constants can serve directly as
    // indices on the virtual joystick.
    description.naxes = SDL_CONTROLLER_AXIS_MAX;
    description.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    const int device = SDL_JoystickAttachVirtualEx(&description);
    ASSERT_GE(device, 0) << SDL_GetError();
    // The test needs a handle of its own to set the joystick's state, apart from the one the
    // source opens.
    SDL_Joystick* joystick = SDL_JoystickOpen(device);
    ASSERT_NE(joystick, nullptr) << SDL_GetError();
    // The source opens the controller when SDL announces it; input before that is not reported,
    // so A is tapped until something arrives. SDL reports the state it finds at each update.
    bool pressed = false;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            pressed = !pressed;
            SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, pressed ? SDL_PRESSED : SDL_RELEASED);
            return !sent.empty();
        },
        10s));
    EXPECT_EQ(sent.front().eventType, "connected");
    const int pad = sent.front().gamepadId;
    // Searches the whole list, since the number of tap events already in it varies from run to
    // run.
    const auto arrives = [&sent](const GamepadEvent& wanted) {
        return testing::waitUntil([&] { return std::ranges::find(sent, wanted) != sent.end(); }, 10s);
    };
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    EXPECT_TRUE(arrives({.gamepadId = pad, .eventType = "button", .button = 0, .pressed = true}));
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
    // SDL's minimum on this axis is the stick pushed up, which is expected below as 1.0 on axis 1.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, SDL_JOYSTICK_AXIS_MIN);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_PRESSED);
    EXPECT_TRUE(arrives({.gamepadId = pad, .eventType = "button", .button = 0, .pressed = false}));
    EXPECT_TRUE(arrives({.gamepadId = pad, .eventType = "axis", .axis = 1, .value = 1.0}));
    EXPECT_TRUE(arrives({.gamepadId = pad, .eventType = "button", .button = 12, .pressed = true}));
    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(device);
}

}  // namespace
}  // namespace lumaris::app
