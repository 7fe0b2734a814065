#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "input_error.hpp"

namespace lumaris::native {

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Middle = 2, Extra1 = 3, Extra2 = 4 };

using InputResult = std::expected<void, InputError>;

// Posts a remote viewer's input on this machine.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Relative moves are deltas from the current pointer position.
    virtual InputResult inject_mouse_move(std::int32_t x, std::int32_t y, bool absolute) = 0;
    // An absolute move to a position already scaled onto the display.
    virtual InputResult inject_mouse_move_scaled(std::int32_t x, std::int32_t y) = 0;
    virtual InputResult inject_mouse_button(MouseButton button, bool pressed) = 0;
    virtual InputResult inject_mouse_wheel(std::int32_t delta_x, std::int32_t delta_y) = 0;
    virtual InputResult inject_key(std::uint32_t key_code, std::uint32_t scan_code, bool pressed) = 0;
    // UTF-8 text, typed as one unit.
    virtual InputResult inject_text(std::span<const std::uint8_t> text) = 0;
    virtual InputResult reset() = 0;
};

}  // namespace lumaris::native
