#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Code-point level checks on UTF-8 text.
namespace lumaris::service::unicode {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // bytes it takes in the text
};

// The well-formed code point that starts at `offset`, or nothing.
std::optional<CodePoint> decode_at(std::string_view text, std::size_t offset);

// Well-formed as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every byte that begins no well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The White_Space property of Unicode.
bool is_white_space(char32_t value);

// The C0 and C1 controls: below U+0020 and U+007F to U+009F.
bool is_control(char32_t value);

// Without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of `value`.
void append_utf8(std::string& out, char32_t value);

}  // namespace lumaris::service::unicode
