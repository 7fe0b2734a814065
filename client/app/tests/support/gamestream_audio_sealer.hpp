/*
 * Builds one encrypted audio datagram: the sequence number and timestamp go into a header, the
 * nonce is derived from the same two values and the session's IV, and the payload is encrypted
 * with AES-128-GCM. The header stays readable but is covered by the tag. The result is 8 bytes
 * longer than payload and tag together.
 */
#pragma once

#include <QByteArray>
#include <QtEndian>

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gamestream/gamestream_crypto.hpp"
#include "gamestream/gamestream_session_keys.hpp"

namespace lumaris::app::testing {

// An audio datagram as a GameStream host seals it: the 8-byte header, then the packet and its
// tag under the audio key. Tests that use it link OpenSSL.
inline QByteArray sealGameStreamAudio(std::uint16_t sequence, std::uint32_t timestamp,
                                      const std::vector<std::uint8_t>& payload, const GameStreamSessionKeys& keys) {
    std::vector<std::uint8_t> header(8);
    qToLittleEndian<quint16>(sequence, header.data());
    // Bytes 0 and 1 hold the sequence, 2 to 5 the timestamp, low byte first; 6 and 7 stay zero.
    // Sequence 0x0102 is written as 02 01.
    qToLittleEndian<quint32>(timestamp, header.data() + 2);
    const auto nonce = *GameStreamCrypto::nonceFromAudioPacket(keys.iv.span(), timestamp, sequence);
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                  &EVP_CIPHER_CTX_free);
    std::vector<std::uint8_t> sealed(payload.size() + GameStreamCrypto::kTagBytes);
    int length = 0;
    // No IV length is set, so OpenSSL reads its GCM default of 12 bytes from the nonce.
    EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, keys.audioKey.span().data(), nonce.data());
    // A null output marks this input as additional authenticated data: it enters the tag
    // unencrypted, and must come before the payload.
    EVP_EncryptUpdate(context.get(), nullptr, &length, header.data(), int(header.size()));
    EVP_EncryptUpdate(context.get(), sealed.data(), &length, payload.data(), int(payload.size()));
    // Writes no bytes in GCM, but completes the tag, which can be read only afterwards.
    EVP_EncryptFinal_ex(context.get(), sealed.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(GameStreamCrypto::kTagBytes),
                        sealed.data() + payload.size());
    QByteArray datagram(reinterpret_cast<const char*>(header.data()), qsizetype(header.size()));
    datagram.append(reinterpret_cast<const char*>(sealed.data()), qsizetype(sealed.size()));
    return datagram;
}

}  // namespace lumaris::app::testing
