#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gamestream/gamestream_crypto.hpp"
#include "gamestream/gamestream_session_keys.hpp"

namespace lumaris::app {

// Opens a launched stream's media datagrams with its own copy of the stream's keys.
class GameStreamPacketDecryptor {
public:
    GameStreamPacketDecryptor(GameStreamSessionKeys keys, GameStreamCrypto crypto)
        : keys_(std::move(keys)), crypto_(std::move(crypto)) {}

    // An audio datagram under the audio key; nothing when it does not authenticate.
    std::optional<std::vector<std::uint8_t>> decryptAudioPacket(std::span<const std::uint8_t> associatedData,
                                                                std::span<const std::uint8_t> ciphertextWithTag,
                                                                std::uint16_t sequence, std::uint32_t timestamp) const;

    // A video datagram under the session key; nothing when it does not authenticate.
    std::optional<std::vector<std::uint8_t>> decryptVideoPacket(std::span<const std::uint8_t> associatedData,
                                                                std::span<const std::uint8_t> ciphertextWithTag,
                                                                std::uint32_t frameIndex,
                                                                std::uint16_t packetIndex) const;

    // Overwrites the keys with zero bytes, before the decryptor is replaced or dropped.
    void zeroize() { keys_ = {}; }

private:
    GameStreamSessionKeys keys_;
    GameStreamCrypto crypto_;
};

}  // namespace lumaris::app
