#pragma once

#include <cstdint>
#include <optional>

#include "keyboard_layout.hpp"
#include "xcb_keyboard_mapping.hpp"

namespace lumaris::platform {

// The keyboard group of a core key or pointer state (bits 13 and 14).
std::uint8_t keyboard_group(std::uint16_t core_state);

// What each macOS key position types in the session's keyboard mapping and group, as an X client
// reads a key press with or without Shift. Option states stay empty: the Option flag holds Alt,
// which chooses no other level on X. None when the layout does not type the Latin letters (it is
// not ASCII-capable), or the group lies beyond the two that the core mapping holds.
std::optional<KeyboardLayout> keyboard_layout_of(const XcbKeyboardMapping& mapping, std::uint8_t group);

}  // namespace lumaris::platform
