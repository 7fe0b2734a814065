/*
 * Builds the 12-byte nonces of audio and video datagrams and opens AES-128-GCM payloads. The nonce
 * is made first, from the stream's IV and the datagram's counters, and then given to decryptGcm,
 * which checks sizes and hands over to the supplied native function or else to OpenSSL. Bad nonce
 * arguments return an error; a datagram that does not open returns nothing.
 */
#include "gamestream/gamestream_crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <QtEndian>

#include <memory>

#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {
namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kIvPrefixBytes = 6;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QString openSslError(const char* fallback) {
    // Takes the oldest entry of the thread's OpenSSL error queue; the fallback covers a failure
    // that left none there.
    const unsigned long code = ERR_get_error();
    if (code == 0) return QString::fromLatin1(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return QString::fromLatin1(text);
}

std::optional<std::vector<std::uint8_t>> openInProcess(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> ciphertextWithTag,
                                                       std::span<const std::uint8_t> associatedData) {
    // Needs at least 16 bytes, which decryptGcm has checked: 116 bytes split into 100 of
    // ciphertext and 16 of tag.
    const auto ciphertext = ciphertextWithTag.first(ciphertextWithTag.size() - GameStreamCrypto::kTagBytes);
    const auto tag = ciphertextWithTag.last(GameStreamCrypto::kTagBytes);
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    const CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    // Order matters: the associated data goes in with a null output before the ciphertext, and the
    // expected tag must be set before the final call. The nonce length is not set because GCM's
    // default is already 12 bytes.
    const bool opened =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(), int(associatedData.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(), int(ciphertext.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()),
                            const_cast<std::uint8_t*>(tag.data())) == 1;
    if (!opened) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("GCM decryption failed: ") + openSslError("the cipher could not be set up");
        return std::nullopt;
    }
    // The tag is compared here. Until this succeeds `plaintext` holds unauthenticated bytes, so it
    // is dropped on failure. The final call adds no bytes in GCM, so the size stays that of the
    // ciphertext.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &length) != 1) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("GCM decryption failed: ") + openSslError("authentication failed");
        return std::nullopt;
    }
    return plaintext;
}

// IV bytes 0..5, then `counter` and `index` big-endian; `index` is named `indexName` in errors.
std::expected<GameStreamCrypto::Nonce, GameStreamError> mediaNonce(std::span<const std::uint8_t> baseIv,
                                                                   std::uint32_t counter, std::int64_t index,
                                                                   const QString& indexName) {
    if (baseIv.size() < kIvPrefixBytes) {
        return std::unexpected(
            GameStreamError::argument(QStringLiteral("baseIv"), QStringLiteral("must contain at least 6 bytes")));
    }
    // Checked on the wide type, because the cast below would turn 65536 into 0 and repeat the
    // nonce of index 0.
    if (index < 0 || index > 0xFFFF) {
        return std::unexpected(
            GameStreamError::argument(indexName, QStringLiteral("must fit in 16 bits"), QString::number(index)));
    }
    GameStreamCrypto::Nonce nonce{};
    std::copy_n(baseIv.begin(), kIvPrefixBytes, nonce.begin());
    // With counter 0x01020304 and index 5, bytes 6 to 11 become 01 02 03 04 00 05.
    qToBigEndian<quint32>(counter, nonce.data() + 6);
    qToBigEndian<quint16>(static_cast<quint16>(index), nonce.data() + 10);
    return nonce;
}

}  // namespace

std::expected<GameStreamCrypto::Nonce, GameStreamError> GameStreamCrypto::nonceFromAudioPacket(
    std::span<const std::uint8_t> baseIv, std::uint32_t timestamp, std::int64_t sequence) {
    return mediaNonce(baseIv, timestamp, sequence, QStringLiteral("sequence"));
}

std::expected<GameStreamCrypto::Nonce, GameStreamError> GameStreamCrypto::nonceFromVideoPacket(
    std::span<const std::uint8_t> baseIv, std::uint32_t frameIndex, std::int64_t packetIndex) {
    return mediaNonce(baseIv, frameIndex, packetIndex, QStringLiteral("packetIndex"));
}

std::optional<std::vector<std::uint8_t>> GameStreamCrypto::decryptGcm(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertextWithTag, std::span<const std::uint8_t> associatedData) const {
    if (key.size() != kKeyBytes || nonce.size() != std::tuple_size_v<Nonce> || ciphertextWithTag.size() < kTagBytes) {
        return std::nullopt;
    }
    // The two take the associated data and the ciphertext in opposite order; both are byte spans,
    // so a swap would still compile.
    if (native_) return native_(key, nonce, associatedData, ciphertextWithTag);
    return openInProcess(key, nonce, ciphertextWithTag, associatedData);
}

}  // namespace lumaris::app
