#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// The 8-byte header of a GameStream audio datagram, little-endian: sequence (u16 at 0),
// timestamp (u32 at 2), then two bytes that are not interpreted. The encrypted Opus packet and
// its 16-byte tag follow; the header is the associated data of the decryption.
struct AudioPacketHeader {
    static constexpr std::size_t kSize = 8;

    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;

    // Fewer than 8 bytes are an argument error.
    static std::expected<AudioPacketHeader, GameStreamError> fromBytes(std::span<const std::uint8_t> bytes);
};

}  // namespace lumaris::app
