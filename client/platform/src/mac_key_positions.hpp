#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace lumaris::platform {

// A macOS virtual key code names a key by where it sits on the keyboard, not by what it types: it
// is posted as the X keycode of the same key, so that the session's own layout decides what it
// types, as a keyboard plugged into this machine would. The keycodes are those of the Linux input
// layer's key positions (evdev) that Xorg, Xvfb and Xwayland all use.
std::optional<xcb_keycode_t> x_keycode_for_mac_key(std::uint16_t key_code);

// The brightness keys, which have no macOS virtual key code.
inline constexpr xcb_keycode_t kBrightnessDownKeycode = 232;
inline constexpr xcb_keycode_t kBrightnessUpKeycode = 233;

}  // namespace lumaris::platform
