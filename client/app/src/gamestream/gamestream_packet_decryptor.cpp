/*
 * Opens audio and video datagrams by deriving a nonce from the stream's IV and the packet's own
 * header numbers, then running authenticated GCM decryption with the key for that medium. Since
 * the nonce depends on those numbers, they must be the ones the sender used, or authentication
 * fails.
 */
#include "gamestream/gamestream_packet_decryptor.hpp"

namespace lumaris::app {

std::optional<std::vector<std::uint8_t>> GameStreamPacketDecryptor::decryptAudioPacket(
    std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t> ciphertextWithTag,
    std::uint16_t sequence, std::uint32_t timestamp) const {
    const auto nonce = GameStreamCrypto::nonceFromAudioPacket(keys_.iv.span(), timestamp, sequence);
    if (!nonce) return std::nullopt;
    return crypto_.decryptGcm(keys_.audioKey.span(), *nonce, ciphertextWithTag, associatedData);
}

std::optional<std::vector<std::uint8_t>> GameStreamPacketDecryptor::decryptVideoPacket(
    std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t> ciphertextWithTag,
    std::uint32_t frameIndex, std::uint16_t packetIndex) const {
    const auto nonce = GameStreamCrypto::nonceFromVideoPacket(keys_.iv.span(), frameIndex, packetIndex);
    // Without a nonce no decryption is tried, and the caller sees the same empty result as for a
    // failed tag.
    if (!nonce) return std::nullopt;
    return crypto_.decryptGcm(keys_.sessionKey.span(), *nonce, ciphertextWithTag, associatedData);
}

}  // namespace lumaris::app
