#pragma once

#include <cstdint>
#include <span>

namespace lumaris::service {

// Control-channel sequence numbers are 32-bit and wrap: `a` is newer than `b` when the
// difference modulo 2^32, read as a signed 32-bit number, is positive.
constexpr bool control_sequence_is_newer(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

// The sequence of a control plaintext (bytes 1 to 4, little-endian); at least 5 bytes.
constexpr std::uint32_t control_sequence_of(std::span<const std::uint8_t> plaintext) {
    return std::uint32_t{plaintext[1]} | (std::uint32_t{plaintext[2]} << 8) | (std::uint32_t{plaintext[3]} << 16) |
           (std::uint32_t{plaintext[4]} << 24);
}

}  // namespace lumaris::service
