#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace lumaris::service {

// An NVHTTP decimal: an optional "+" and one or more ASCII digits, nothing else, within the
// width of T.
template <typename T>
std::optional<T> parse_nvhttp_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace lumaris::service
