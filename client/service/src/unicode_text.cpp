/*
 * Decodes, checks, repairs and trims UTF-8 held in byte strings. decode_at is the one place that
 * judges whether a sequence is well formed; validation, repair and trimming all walk the text with
 * it and move on by the length it reports. Where it finds nothing, validation stops, while repair
 * and trimming step over a single byte and go on. Offsets are in bytes, and no state is kept
 * between calls.
 */
#include "unicode_text.hpp"

#include <algorithm>
#include <cstdint>

namespace lumaris::service::unicode {

namespace {

// Where char is signed, the byte 0xC3 would read as -61 and pass for ASCII in a test such as `lead
// < 0x80`; the cast keeps it at 195.
std::uint8_t byte_at(std::string_view text, std::size_t index) {
    return static_cast<std::uint8_t>(text[index]);
}

}  // namespace

std::optional<CodePoint> decode_at(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return std::nullopt;
    const std::uint8_t lead = byte_at(text, offset);
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // The range of the second byte rules out overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xbf;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of values below
    // 0x80.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        if (lead == 0xe0) second_min = 0xa0;
        if (lead == 0xed) second_max = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xf0) second_min = 0x90;
        if (lead == 0xf4) second_max = 0x8f;
    } else {
        return std::nullopt;
    }
    // The offset is below the size here, so the subtraction cannot wrap. A sequence cut off by the
    // end of the text is refused before a byte past it is read.
    if (text.size() - offset < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = byte_at(text, offset + k);
        const std::uint8_t low = k == 1 ? second_min : 0x80;
        const std::uint8_t high = k == 1 ? second_max : 0xbf;
        if (next < low || next > high) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3f);
    }
    return CodePoint{value, length};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const auto code_point = decode_at(text, offset);
        if (!code_point) return false;
        offset += code_point->length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string result;
    // Only a first guess: a replaced byte grows to three, so broken text can outgrow it.
    result.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const auto code_point = decode_at(text, offset);
        if (code_point) {
            result.append(text.substr(offset, code_point->length));
            offset += code_point->length;
        } else {
            append_utf8(result, U'\uFFFD');
            // Skipping one byte keeps a good character behind a broken lead: E2 41 gives U+FFFD
            // and "A", while a truncated E2 82 gives U+FFFD twice.
            ++offset;
        }
    }
    return result;
}

bool is_white_space(char32_t value) {
    return (value >= 0x09 && value <= 0x0d) || value == 0x20 || value == 0x85 || value == 0xa0 || value == 0x1680 ||
           (value >= 0x2000 && value <= 0x200a) || value == 0x2028 || value == 0x2029 || value == 0x202f ||
           value == 0x205f || value == 0x3000;
}

bool is_control(char32_t value) {
    return value < 0x20 || (value >= 0x7f && value <= 0x9f);
}

std::string_view trim_white_space(std::string_view text) {
    // A byte that starts no well-formed code point counts as one character that is not white space.
    std::size_t begin = text.size();
    // With begin at the end and end at zero, a text of white space alone leaves begin past end,
    // which the return turns into an empty view.
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto code_point = decode_at(text, offset);
        const std::size_t length = code_point ? code_point->length : 1;
        if (!code_point || !is_white_space(code_point->value)) {
            begin = std::min(begin, offset);
            end = offset + length;
        }
        offset += length;
    }
    // The view points into the caller's buffer and must not outlive it.
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// Expects a value that is no surrogate: U+D800 would be written as ED A0 80, which decode_at
// refuses.
void append_utf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
    }
}

}  // namespace lumaris::service::unicode
