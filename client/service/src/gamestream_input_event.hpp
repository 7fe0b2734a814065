#pragma once

#include <cstdint>
#include <string>
#include <variant>

// One input event of a GameStream viewer, as the host hands it to the platform backend.
namespace lumaris::service {

enum class GameStreamMouseButton { Left, Right, Middle, Back, Forward };

struct GameStreamGamepadConnect {
    std::uint32_t gamepad_id = 0;
    friend bool operator==(const GameStreamGamepadConnect&, const GameStreamGamepadConnect&) = default;
};
struct GameStreamGamepadDisconnect {
    std::uint32_t gamepad_id = 0;
    friend bool operator==(const GameStreamGamepadDisconnect&, const GameStreamGamepadDisconnect&) = default;
};
struct GameStreamGamepadButton {
    std::uint32_t gamepad_id = 0;
    std::uint32_t button = 0;
    bool pressed = false;
    friend bool operator==(const GameStreamGamepadButton&, const GameStreamGamepadButton&) = default;
};
struct GameStreamGamepadAxis {
    std::uint32_t gamepad_id = 0;
    std::uint32_t axis = 0;
    float value = 0;  // -1..1
    friend bool operator==(const GameStreamGamepadAxis&, const GameStreamGamepadAxis&) = default;
};

using GameStreamGamepadEvent =
    std::variant<GameStreamGamepadConnect, GameStreamGamepadDisconnect, GameStreamGamepadButton, GameStreamGamepadAxis>;

struct GameStreamRelativePointer {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const GameStreamRelativePointer&, const GameStreamRelativePointer&) = default;
};
// A position in the captured display's coordinate space.
struct GameStreamAbsolutePointer {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const GameStreamAbsolutePointer&, const GameStreamAbsolutePointer&) = default;
};
// Pressed or released at the current position.
struct GameStreamMouseButtonEvent {
    GameStreamMouseButton button = GameStreamMouseButton::Left;
    bool pressed = false;
    friend bool operator==(const GameStreamMouseButtonEvent&, const GameStreamMouseButtonEvent&) = default;
};
// Moves to the position, then presses or releases.
struct GameStreamPositionedMouseButton {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    GameStreamMouseButton button = GameStreamMouseButton::Left;
    bool pressed = false;
    friend bool operator==(const GameStreamPositionedMouseButton&, const GameStreamPositionedMouseButton&) = default;
};
struct GameStreamScroll {
    std::int32_t horizontal = 0;
    std::int32_t vertical = 0;
    friend bool operator==(const GameStreamScroll&, const GameStreamScroll&) = default;
};
// A PC set-1 scan code; extended keys carry the prefix 0xE0 in bits 8..15.
struct GameStreamKey {
    std::uint32_t code = 0;
    bool pressed = false;
    friend bool operator==(const GameStreamKey&, const GameStreamKey&) = default;
};
struct GameStreamText {
    std::string text;  // UTF-8
    friend bool operator==(const GameStreamText&, const GameStreamText&) = default;
};
// Sets the lock keys named in the mask to the given state.
struct GameStreamLockKeys {
    std::uint8_t state = 0;
    std::uint8_t mask = 0;
    friend bool operator==(const GameStreamLockKeys&, const GameStreamLockKeys&) = default;
};

using GameStreamInputEvent = std::variant<GameStreamRelativePointer, GameStreamAbsolutePointer,
                                          GameStreamMouseButtonEvent, GameStreamPositionedMouseButton, GameStreamScroll,
                                          GameStreamKey, GameStreamText, GameStreamLockKeys, GameStreamGamepadEvent>;

}  // namespace lumaris::service
