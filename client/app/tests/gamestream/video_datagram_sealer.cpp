/*
 * Builds the encrypted video datagrams that the tests feed to a receiver, with repeatable bytes to
 * fill them. A whole frame is cut by the packetiser, and each shard's header fields are copied
 * into the client's header type and passed with its payload to the single-datagram function. That
 * one lays out the header in little-endian order, encrypts the payload with AES-128-GCM and
 * returns header, ciphertext and tag in one array.
 */
#include "video_datagram_sealer.hpp"

#include <QtEndian>

#include <openssl/evp.h>

#include <memory>
#include <random>

#include "gamestream/gamestream_crypto.hpp"
#include "gamestream/video_packetiser.hpp"

namespace lumaris::app::testing {

QByteArray sealVideoDatagram(const VideoPacketHeader& header, std::span<const std::uint8_t> plaintext,
                             const GameStreamSessionKeys& keys) {
    std::array<std::uint8_t, VideoPacketHeader::kSize> bytes{};
    bytes[0] = header.flags;
    bytes[1] = header.frameType;
    qToLittleEndian<quint16>(header.packetIndex, bytes.data() + 2);
    qToLittleEndian<quint32>(header.frameIndex, bytes.data() + 4);
    qToLittleEndian<quint32>(header.timestamp, bytes.data() + 8);
    qToLittleEndian<quint16>(header.packetCount, bytes.data() + 12);
    qToLittleEndian<quint16>(header.parityInfo, bytes.data() + 14);
    // The nonce comes from the session IV and the same two indices the header carries in clear, so
    // a receiver can rebuild it. GCM needs a different nonce for every message under one key.
    const auto nonce = *GameStreamCrypto::nonceFromVideoPacket(keys.iv.span(), header.frameIndex, header.packetIndex);
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                  &EVP_CIPHER_CTX_free);
    std::vector<std::uint8_t> sealed(plaintext.size() + GameStreamCrypto::kTagBytes);
    int length = 0;
    EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, keys.sessionKey.span().data(), nonce.data());
    // A null output buffer makes these bytes additional authenticated data: the header stays
    // readable but is covered by the tag. GCM takes them before any plaintext.
    EVP_EncryptUpdate(context.get(), nullptr, &length, bytes.data(), int(bytes.size()));
    EVP_EncryptUpdate(context.get(), sealed.data(), &length, plaintext.data(), int(plaintext.size()));
    EVP_EncryptFinal_ex(context.get(), sealed.data() + length, &length);
    // The tag exists only after the final call, and goes right behind the ciphertext, which is as
    // long as the plaintext.
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(GameStreamCrypto::kTagBytes),
                        sealed.data() + plaintext.size());
    QByteArray datagram(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    datagram.append(reinterpret_cast<const char*>(sealed.data()), qsizetype(sealed.size()));
    return datagram;
}

std::vector<QByteArray> sealVideoFrame(std::span<const std::uint8_t> frame, std::uint32_t frameIndex, bool keyframe,
                                       VideoLayout layout, const GameStreamSessionKeys& keys) {
    service::VideoPacketiser packetiser(layout == VideoLayout::raw ? 0 : 20);
    auto plan = packetiser.plan_frame(frame, layout != VideoLayout::raw, layout == VideoLayout::multiBlock);
    std::vector<QByteArray> datagrams;
    for (std::size_t k = 0; k < plan->packet_count(); ++k) {
        const auto host = plan->header(k, frameIndex, frameIndex * 1500, keyframe);
        // parityInfo holds the data shard count in the low byte and the parity count above it: 10
        // data and 2 parity shards give 10 + 512 = 522.
        const VideoPacketHeader header{.flags = host.flags,
                                       .frameType = host.frame_type,
                                       .packetIndex = host.shard_field,
                                       .frameIndex = host.frame_index,
                                       .timestamp = host.timestamp,
                                       .packetCount = host.packet_count,
                                       .parityInfo = std::uint16_t(host.data_shards | (host.parity_shards << 8))};
        datagrams.push_back(sealVideoDatagram(header, plan->payload(k), keys));
    }
    return datagrams;
}

std::vector<std::uint8_t> videoBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

}  // namespace lumaris::app::testing
