#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace lumaris::platform {

// A key of the US keyboard by its macOS virtual key code: the X keysym it stands for and the
// characters it types without and with Shift (0 when it types none).
struct MacKey {
    std::uint16_t key_code;
    std::uint32_t keysym;
    char16_t plain;
    char16_t shifted;
};

std::span<const MacKey> us_mac_keys();
std::optional<MacKey> find_us_mac_key(std::uint16_t key_code);

}  // namespace lumaris::platform
