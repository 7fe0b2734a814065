#pragma once

#include <cstdint>
#include <span>

namespace lumaris::service {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace lumaris::service
