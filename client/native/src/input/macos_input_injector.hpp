#pragma once

#include <bitset>

#include "input_injector.hpp"

namespace lumaris::native {

// Posts through the platform's event poster. Remembers the modifier keys it pressed and has not
// released, and sets their flags on every key event; a modifier whose release never comes stays
// on. Not thread-safe: its owner serialises the calls.
class MacOSInputInjector final : public InputInjector {
public:
    InputResult inject_mouse_move(std::int32_t x, std::int32_t y, bool absolute) override;
    InputResult inject_mouse_move_scaled(std::int32_t x, std::int32_t y) override;
    InputResult inject_mouse_button(MouseButton button, bool pressed) override;
    InputResult inject_mouse_wheel(std::int32_t delta_x, std::int32_t delta_y) override;
    InputResult inject_key(std::uint32_t key_code, std::uint32_t scan_code, bool pressed) override;
    InputResult inject_text(std::span<const std::uint8_t> text) override;
    InputResult reset() override { return {}; }

private:
    std::uint64_t modifier_flags() const;

    std::bitset<128> pressed_modifiers_;
};

}  // namespace lumaris::native
