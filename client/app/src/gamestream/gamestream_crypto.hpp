#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// AES-128-GCM opening of one datagram by another implementation (liblumaris_native's): the
// plaintext, or nothing when it does not authenticate.
using GameStreamGcmDecrypt = std::function<std::optional<std::vector<std::uint8_t>>(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t> ciphertextWithTag)>;

// The media cipher of a GameStream stream: nonces built big-endian from the stream's IV and a
// datagram's counters, AES-128-GCM with a 16-byte tag.
class GameStreamCrypto {
public:
    using Nonce = std::array<std::uint8_t, 12>;
    static constexpr std::size_t kTagBytes = 16;

    // `native` is used when given; otherwise datagrams are opened in process.
    explicit GameStreamCrypto(GameStreamGcmDecrypt native = {}) : native_(std::move(native)) {}

    // IV bytes 0..5, the timestamp (u32) and the sequence (u16). The IV must have 6 bytes and the
    // sequence fit in 16 bits, else an argument error.
    static std::expected<Nonce, GameStreamError> nonceFromAudioPacket(std::span<const std::uint8_t> baseIv,
                                                                      std::uint32_t timestamp, std::int64_t sequence);
    // IV bytes 0..5, the frame index (u32) and the packet index (u16). The IV must have 6 bytes and
    // the packet index fit in 16 bits, else an argument error.
    static std::expected<Nonce, GameStreamError> nonceFromVideoPacket(std::span<const std::uint8_t> baseIv,
                                                                      std::uint32_t frameIndex,
                                                                      std::int64_t packetIndex);

    // The plaintext (ciphertext less its tag), or nothing: a key other than 16 bytes, a nonce
    // other than 12 bytes, fewer than 16 bytes of ciphertext, or a failed authentication.
    std::optional<std::vector<std::uint8_t>> decryptGcm(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::span<const std::uint8_t> ciphertextWithTag,
                                                        std::span<const std::uint8_t> associatedData) const;

private:
    GameStreamGcmDecrypt native_;
};

}  // namespace lumaris::app
