#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumaris::service {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The text with every byte that begins no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace lumaris::service
