/*
 * Derives the control key from a launch's secrets, then tags outgoing control datagrams and checks
 * incoming ones with it. Both directions go through gameStreamControlMac, so they always compute
 * the tag the same way. Nothing is kept between calls; an OpenSSL failure throws std::bad_alloc,
 * while a datagram that does not verify gives an empty result.
 */
#include "gamestream/gamestream_control_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <new>

#include "gamestream_wire/control_mac_label.hpp"

namespace lumaris::app {

GameStreamControlMacKey gameStreamControlMacKey(const GameStreamKey& sessionKey, const GameStreamKey& iv) {
    constexpr auto label = gamestream_wire::kControlMacKeyLabel;
    // The 32 bytes after the label take the session key and then the IV; another order would yield
    // another key, and no tag would match the host's.
    std::array<std::uint8_t, label.size() + 32> input{};
    auto out = std::ranges::copy(label, input.begin()).out;
    out = std::ranges::copy(sessionKey.span(), out).out;
    std::ranges::copy(iv.span(), out);
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    const bool hashed = EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1;
    // Wiped before the result is checked, so the key material is cleared on the throwing path too.
    OPENSSL_cleanse(input.data(), input.size());
    // OpenSSL fails a digest only when it cannot allocate.
    if (!hashed) throw std::bad_alloc();
    GameStreamControlMacKey key{std::span<const std::uint8_t, 32>(digest)};
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

GameStreamControlTag gameStreamControlMac(const GameStreamControlMacKey& key, QByteArrayView data) {
    // HMAC writes all 32 bytes of the SHA-256 result, so it gets a full-size buffer; the tag keeps
    // the first 16.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.span().data(), static_cast<int>(key.span().size()),
             reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::size_t>(data.size()), full.data(),
             &length) == nullptr) {
        throw std::bad_alloc();
    }
    GameStreamControlTag tag{};
    std::copy_n(full.begin(), tag.size(), tag.begin());
    return tag;
}

QByteArray authenticateGameStreamControlPacket(const GameStreamControlMacKey& key, QByteArrayView plaintext) {
    const GameStreamControlTag tag = gameStreamControlMac(key, plaintext);
    QByteArray datagram = plaintext.toByteArray();
    datagram.append(reinterpret_cast<const char*>(tag.data()), kGameStreamControlTagBytes);
    return datagram;
}

std::optional<QByteArray> verifyGameStreamControlPacket(const GameStreamControlMacKey& key, QByteArrayView datagram) {
    // A datagram of exactly 16 bytes is refused as well, so a returned plaintext has at least its
    // type byte, which receive() reads unchecked.
    if (datagram.size() <= kGameStreamControlTagBytes) return std::nullopt;
    const QByteArrayView plaintext = datagram.first(datagram.size() - kGameStreamControlTagBytes);
    const GameStreamControlTag expected = gameStreamControlMac(key, plaintext);
    if (CRYPTO_memcmp(expected.data(), datagram.last(kGameStreamControlTagBytes).data(), expected.size()) != 0) {
        return std::nullopt;
    }
    return plaintext.toByteArray();
}

}  // namespace lumaris::app
