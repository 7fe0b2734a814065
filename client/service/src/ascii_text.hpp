#pragma once

#include <algorithm>
#include <string_view>

namespace lumaris::service {

// Without the ASCII white space (space, tab, CR, LF, FF, VT) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Equal when only the case of ASCII letters differs; independent of the locale.
constexpr bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace lumaris::service
