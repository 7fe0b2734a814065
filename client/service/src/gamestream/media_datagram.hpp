#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "gamestream/aes_gcm.hpp"

// GameStream media datagrams. Each is one AES-128-GCM message whose associated data is its
// own plaintext header:
//   video: VideoPacketHeader (16) | ciphertext of one shard (1..1168) | tag (16)
//   audio: AudioPacketHeader (8)  | ciphertext of one Opus packet (1..1168) | tag (16)
// Only the first 6 bytes of the session IV enter the nonces.
namespace lumaris::service {

inline constexpr std::size_t kVideoHeaderSize = 16;
inline constexpr std::size_t kAudioHeaderSize = 8;
// Every FEC shard, and the largest raw slice or audio payload.
inline constexpr std::size_t kShardSize = 1168;
// A FEC data shard is a u16 LE length, a piece of at most this many frame bytes, then zeros.
inline constexpr std::size_t kShardPieceSize = kShardSize - 2;
inline constexpr std::size_t kMaxVideoDatagram = kVideoHeaderSize + kShardSize + AesGcm::kTagSize;

using SessionIv = std::span<const std::uint8_t, 16>;

namespace video_flags {
inline constexpr std::uint8_t kFirst = 0x01;
inline constexpr std::uint8_t kLast = 0x02;
inline constexpr std::uint8_t kAlwaysSet = 0x04;
inline constexpr std::uint8_t kMultiBlock = 0x08;
}  // namespace video_flags

inline constexpr std::uint8_t kKeyframeType = 1;
inline constexpr std::uint8_t kOtherFrameType = 2;

// Little-endian on the wire:
//   0 u8 flags | 1 u8 frame type | 2 u16 shard field | 4 u32 frame index | 8 u32 timestamp (90 kHz)
//   12 u16 packet count | 14 u8 data shards | 15 u8 parity shards
// The shard field of a multi-block frame is the index within the block + 512 × block number.
struct VideoPacketHeader {
    std::uint8_t flags = 0;
    std::uint8_t frame_type = 0;
    std::uint16_t shard_field = 0;
    std::uint32_t frame_index = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t packet_count = 0;
    std::uint8_t data_shards = 0;
    std::uint8_t parity_shards = 0;

    std::array<std::uint8_t, kVideoHeaderSize> encode() const;
    static VideoPacketHeader decode(std::span<const std::uint8_t, kVideoHeaderSize> bytes);

    friend bool operator==(const VideoPacketHeader&, const VideoPacketHeader&) = default;
};

// Little-endian on the wire: 0 u16 sequence | 2 u32 timestamp (48 kHz) | 6 u8 0x13 | 7 u8 0x00
struct AudioPacketHeader {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;

    std::array<std::uint8_t, kAudioHeaderSize> encode() const;
    static AudioPacketHeader decode(std::span<const std::uint8_t, kAudioHeaderSize> bytes);

    friend bool operator==(const AudioPacketHeader&, const AudioPacketHeader&) = default;
};

// IV bytes 0..5, frame index (u32 BE), shard field (u16 BE).
AesGcm::Nonce video_nonce(SessionIv iv, std::uint32_t frame_index, std::uint16_t shard_field);
// IV bytes 0..5, timestamp (u32 BE), sequence (u16 BE).
AesGcm::Nonce audio_nonce(SessionIv iv, std::uint32_t timestamp, std::uint16_t sequence);

// floor(microseconds × 90 / 1000) and floor(microseconds × 48 / 1000), modulo 2^32.
std::uint32_t video_timestamp(std::uint64_t timestamp_us);
std::uint32_t audio_timestamp(std::uint64_t timestamp_us);

// Writes header | ciphertext | tag into `datagram`, replacing what it held.
std::expected<void, CryptoError> seal_video_datagram(const AesGcm& cipher, SessionIv iv,
                                                     const VideoPacketHeader& header,
                                                     std::span<const std::uint8_t> shard,
                                                     std::vector<std::uint8_t>& datagram);
std::expected<void, CryptoError> seal_audio_datagram(const AesGcm& cipher, SessionIv iv,
                                                     const AudioPacketHeader& header,
                                                     std::span<const std::uint8_t> opus_packet,
                                                     std::vector<std::uint8_t>& datagram);

struct OpenedVideoDatagram {
    VideoPacketHeader header;
    std::vector<std::uint8_t> payload;
};
struct OpenedAudioDatagram {
    AudioPacketHeader header;
    std::vector<std::uint8_t> payload;
};

// A datagram too short for its header and tag, or one that does not authenticate, fails
// with AuthenticationFailed.
std::expected<OpenedVideoDatagram, CryptoError> open_video_datagram(const AesGcm& cipher, SessionIv iv,
                                                                    std::span<const std::uint8_t> datagram);
std::expected<OpenedAudioDatagram, CryptoError> open_audio_datagram(const AesGcm& cipher, SessionIv iv,
                                                                    std::span<const std::uint8_t> datagram);

}  // namespace lumaris::service
