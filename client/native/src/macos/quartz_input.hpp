#pragma once

#include <cstddef>
#include <cstdint>

#include "gamestream_backend_macos/lumaris_gs_input.h"

// The Quartz input layer: turns one input event into posted events and keeps the process's
// record of the keys and mouse buttons it holds down. Every function answers a status of
// macos_status.hpp. Each lumaris_gs_input_ function except lumaris_gs_input_is_trusted first
// checks that the process is a trusted accessibility client; the special-key function checks it
// only for the keys it handles; the two Lumaris functions expect their caller to have checked.
extern "C" {

// F1 and F2 post brightness down and up; the Hangul/English key posts Control+Space on its press
// (its release does nothing). Any other scan code: 1, nothing done.
std::int32_t lumaris_macos_input_special_key_set1(std::int32_t scan_code, std::int32_t pressed);

std::int32_t LumarisPostPointerMotion(std::int32_t delta_x, std::int32_t delta_y, double x, double y);
// Types printable ASCII as key strokes of the current layout, for when secure event input drops
// Unicode strings.
std::int32_t LumarisPostSecureASCIIText(const char16_t* units, std::size_t count);
}
