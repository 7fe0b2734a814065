/*
 * Checks and repairs UTF-8. Both public functions walk the input with the same step, which
 * measures the well-formed sequence at an offset or answers 0. The validator stops at the first 0,
 * while the lossy copy writes a replacement character and moves on by one byte.
 */
#include "gamestream_control_messages/utf8.hpp"

#include <cstddef>

namespace lumaris::service {

namespace {

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

bool is_continuation(std::uint8_t byte) {
    return (byte & 0xc0) == 0x80;
}

// The length of the well-formed sequence that starts at `i`, or 0 when none does.
std::size_t sequence_length(std::span<const std::uint8_t> bytes, std::size_t i) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The range the second byte must fall in rules out overlong forms, surrogates and
    // code points above U+10FFFF.
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // E0 A0 80 is U+0800, the first code point that needs three bytes; E0 9F BF would be an
        // overlong U+07FF.
        if (lead == 0xe0) second_min = 0xa0;
        if (lead == 0xed) second_max = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) second_min = 0x90;
        if (lead == 0xf4) second_max = 0x8f;
    } else {
        return 0;
    }
    // Callers keep `i` below the size, so the subtraction cannot wrap. A sequence cut short by the
    // end of the input counts as malformed, and the reads below stay in bounds.
    if (bytes.size() - i < length) return 0;
    if (bytes[i + 1] < second_min || bytes[i + 1] > second_max) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(bytes[i + k])) return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto length = sequence_length(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto length = sequence_length(bytes, i);
        if (length == 0) {
            result += kReplacementCharacter;
            // Only one byte is skipped, so E2 82 41 gives two replacement characters and then "A".
            ++i;
            continue;
        }
        result.append(text.substr(i, length));
        i += length;
    }
    return result;
}

}  // namespace lumaris::service
