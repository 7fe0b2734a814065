/*
 * Plain value types for pointer, keyboard, text, lock-key and gamepad input. Each event struct
 * wraps a variant whose active alternative tells what happened and carries just the data for it.
 * Gamepad events form a variant of their own, nested as one alternative of the outer event, so a
 * consumer dispatches twice for them.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

// The input events that the platform backend injects for a session.
namespace lumaris::service {

// Wire button numbers 0 to 4, in this order.
enum class GameStreamMouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

// Each alternative carries its own `gamepad_id`, so an event can be handled without looking at
// earlier ones.
struct GameStreamGamepadEvent {
    struct Connect {
        std::uint32_t gamepad_id = 0;
        friend bool operator==(const Connect&, const Connect&) = default;
    };
    struct Disconnect {
        std::uint32_t gamepad_id = 0;
        friend bool operator==(const Disconnect&, const Disconnect&) = default;
    };
    struct Button {
        std::uint32_t gamepad_id = 0;
        std::uint8_t button = 0;
        bool pressed = false;
        friend bool operator==(const Button&, const Button&) = default;
    };
    struct Axis {
        std::uint32_t gamepad_id = 0;
        std::uint8_t axis = 0;
        // A NaN here makes the event unequal even to its own copy, because the defaulted
        // comparison compares floats.
        float value = 0;
        friend bool operator==(const Axis&, const Axis&) = default;
    };

    // A default-constructed event holds the first alternative, a `Connect` for gamepad 0, so set
    // it before passing it on.
    std::variant<Connect, Disconnect, Button, Axis> event;
    friend bool operator==(const GameStreamGamepadEvent&, const GameStreamGamepadEvent&) = default;
};

struct GameStreamInputEvent {
    // Signed distances, so either direction can be told; 0 and 0 mean no movement.
    struct RelativePointer {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        friend bool operator==(const RelativePointer&, const RelativePointer&) = default;
    };
    // A position rather than a distance, hence unsigned.
    struct AbsolutePointer {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        friend bool operator==(const AbsolutePointer&, const AbsolutePointer&) = default;
    };
    struct MouseButton {
        GameStreamMouseButton button = GameStreamMouseButton::Left;
        bool pressed = false;
        friend bool operator==(const MouseButton&, const MouseButton&) = default;
    };
    // Position and button state travel in one event, so no other event can come between the move
    // and the press.
    struct PositionedMouseButton {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        GameStreamMouseButton button = GameStreamMouseButton::Left;
        bool pressed = false;
        friend bool operator==(const PositionedMouseButton&, const PositionedMouseButton&) = default;
    };
    struct Scroll {
        std::int32_t horizontal = 0;
        std::int32_t vertical = 0;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    // Press and release are separate events with the same `key_code`, told apart by `pressed`.
    struct Key {
        std::uint16_t key_code = 0;
        bool pressed = false;
        std::uint16_t modifiers = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        // The one member here that can own heap memory, so moving an event may be cheaper than
        // copying it.
        std::string utf8;
        friend bool operator==(const Text&, const Text&) = default;
    };
    // Bits 0 to 2 only.
    struct LockKeys {
        std::uint8_t state = 0;
        std::uint8_t mask = 0;
        friend bool operator==(const LockKeys&, const LockKeys&) = default;
    };

    // The order fixes each alternative's `index()` and the default, a `RelativePointer` with no
    // movement. Adding an alternative breaks any `std::visit` that doesn't handle it.
    std::variant<RelativePointer, AbsolutePointer, MouseButton, PositionedMouseButton, Scroll, Key, Text, LockKeys,
                 GameStreamGamepadEvent>
        event;
    friend bool operator==(const GameStreamInputEvent&, const GameStreamInputEvent&) = default;
};

}  // namespace lumaris::service
