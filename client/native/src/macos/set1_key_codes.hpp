#pragma once

#include <cstdint>
#include <optional>

namespace lumaris::native::macos {

// The macOS virtual key code of a PC set-1 scan code. Bits 8 to 15 hold the 0xE0 prefix of
// extended keys: when any is set, the low byte is looked up among the extended keys, else among
// the base keys. Keys without a macOS counterpart (F11 and F12 among them) have none.
std::optional<std::uint16_t> mac_key_code_for_set1(std::uint32_t scan_code);

inline bool is_extended_set1(std::uint32_t scan_code) {
    return (scan_code & 0xFF00) != 0;
}

}  // namespace lumaris::native::macos
