#pragma once

#include <cstdint>
#include <span>

namespace lumaris::platform {

// A key of the US keyboard that types a character, by its macOS virtual key code: the characters
// it types without and with Shift.
struct MacKey {
    std::uint16_t key_code;
    char16_t plain;
    char16_t shifted;
};

std::span<const MacKey> us_mac_keys();

}  // namespace lumaris::platform
