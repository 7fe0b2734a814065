#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// The 16-byte header of a GameStream video datagram, little-endian: flags (byte 0; 0x08 marks a
// multi-block frame), frame type (byte 1; 1 is a key frame), packet index (u16 at 2; in a
// multi-block frame block × 512 + index in the block), frame index (u32 at 4), timestamp (u32 at
// 8), packet count (u16 at 12) and parity info (u16 at 14: a single block's data shard count, 0
// without parity; in a multi-block frame data shards in the low byte, parity shards in the high
// byte). The AES-GCM ciphertext and its 16-byte tag follow; the header is the associated data.
struct VideoPacketHeader {
    static constexpr std::size_t kSize = 16;
    static constexpr std::uint8_t kMultiBlockFlag = 0x08;
    static constexpr std::uint8_t kKeyFrameType = 1;
    static constexpr std::uint32_t kBlockStride = 512;

    std::uint8_t flags = 0;
    std::uint8_t frameType = 0;
    std::uint16_t packetIndex = 0;
    std::uint32_t frameIndex = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t packetCount = 0;
    std::uint16_t parityInfo = 0;

    bool isMultiBlock() const { return (flags & kMultiBlockFlag) != 0; }
    bool isKeyframe() const { return frameType == kKeyFrameType; }

    // Fewer than 16 bytes are an argument error.
    static std::expected<VideoPacketHeader, GameStreamError> fromBytes(std::span<const std::uint8_t> bytes);
};

}  // namespace lumaris::app
