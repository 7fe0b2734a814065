#pragma once

#include <cstddef>
#include <cstdint>

// The Quartz input layer: turns one input event into posted events and keeps the process's
// record of the keys and mouse buttons it holds down. Every function answers a status of
// macos_status.hpp. Each lumaris_gs_input_ function except lumaris_gs_input_is_trusted first
// checks that the process is a trusted accessibility client; the special-key function checks it
// only for the keys it handles; the two Lumaris functions expect their caller to have checked.
extern "C" {

// F1 and F2 post brightness down and up; the Hangul/English key posts Control+Space on its press
// (its release does nothing). Any other scan code: 1, nothing done.
std::int32_t lumaris_macos_input_special_key_set1(std::int32_t scan_code, std::int32_t pressed);
std::int32_t lumaris_gs_input_key_set1(std::int32_t scan_code, std::int32_t pressed);
std::int32_t lumaris_gs_input_pointer_relative(std::int32_t delta_x, std::int32_t delta_y);
// Maps a 16-bit position in a (possibly letter-boxed) frame of the source size onto the display
// (0: the main display).
std::int32_t lumaris_gs_input_pointer_absolute(std::uint32_t display_id, std::uint32_t source_width,
                                               std::uint32_t source_height, std::uint16_t x, std::uint16_t y);
std::int32_t lumaris_gs_input_mouse_button(std::uint32_t button, std::int32_t pressed);
std::int32_t lumaris_gs_input_scroll(std::int32_t horizontal, std::int32_t vertical);
std::int32_t lumaris_gs_input_text_utf8(const std::uint8_t* text, std::size_t length);
// Only Caps Lock (bit 0x2) is honoured.
std::int32_t lumaris_gs_input_lock_keys(std::uint32_t state, std::uint32_t mask);
// Releases every button and key this layer holds.
std::int32_t lumaris_gs_input_reset(void);
// 1 when the process is a trusted accessibility client, else 0; never prompts.
std::int32_t lumaris_gs_input_is_trusted(void);

std::int32_t LumarisPostPointerMotion(std::int32_t delta_x, std::int32_t delta_y, double x, double y);
// Types printable ASCII as key strokes of the current layout, for when secure event input drops
// Unicode strings.
std::int32_t LumarisPostSecureASCIIText(const char16_t* units, std::size_t count);
}
