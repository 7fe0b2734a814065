#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lumaris::platform {

// Strict conversions: invalid or incomplete sequences, overlong forms and surrogates give none.
std::optional<std::u16string> utf8_to_utf16(std::span<const std::uint8_t> bytes);
std::optional<std::u32string> utf16_to_utf32(std::u16string_view units);

}  // namespace lumaris::platform
