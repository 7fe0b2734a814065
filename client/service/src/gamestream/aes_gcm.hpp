#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "gamestream/crypto_error.hpp"

namespace lumaris::service {

// AES-128-GCM (NIST SP 800-38D) with a 12-byte nonce and the full 16-byte tag appended to
// the ciphertext. One instance per key; it keeps the expanded key and may be shared by
// several threads, each of which seals and opens on a context of its own.
class AesGcm {
public:
    static constexpr std::size_t kKeySize = 16;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;
    // Plaintexts above 2^36 bytes are refused.
    static constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;

    using Nonce = std::array<std::uint8_t, kNonceSize>;

    explicit AesGcm(std::span<const std::uint8_t, kKeySize> key);
    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    ~AesGcm();

    // Ciphertext followed by the tag (plaintext length + 16 bytes).
    std::expected<std::vector<std::uint8_t>, CryptoError> encrypt(const Nonce& nonce,
                                                                  std::span<const std::uint8_t> plaintext,
                                                                  std::span<const std::uint8_t> associated_data) const;
    // As `encrypt`, into `sealed` (at least plaintext length + 16 bytes); answers the bytes written.
    std::expected<std::size_t, CryptoError> encrypt_into(const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> associated_data,
                                                         std::span<std::uint8_t> sealed) const;

    // The plaintext of ciphertext-then-tag. Nothing of it is returned unless the tag verifies.
    std::expected<std::vector<std::uint8_t>, CryptoError> decrypt(const Nonce& nonce,
                                                                  std::span<const std::uint8_t> sealed,
                                                                  std::span<const std::uint8_t> associated_data) const;
    // As `decrypt`, into `plaintext` (at least sealed length - 16 bytes; it may be `sealed` itself).
    // On failure `plaintext` is zeroed.
    std::expected<std::size_t, CryptoError> decrypt_into(const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                                         std::span<const std::uint8_t> associated_data,
                                                         std::span<std::uint8_t> plaintext) const;

    // As `decrypt_into`, under a key that is not kept: the calling thread's context is keyed for
    // this call alone and its key schedule overwritten before returning.
    static std::expected<std::size_t, CryptoError> decrypt_once(std::span<const std::uint8_t, kKeySize> key,
                                                                const Nonce& nonce,
                                                                std::span<const std::uint8_t> sealed,
                                                                std::span<const std::uint8_t> associated_data,
                                                                std::span<std::uint8_t> plaintext);

private:
    struct State;
    // Opens on the context, keying it first when `key` is given.
    static std::expected<std::size_t, CryptoError> open_on(EVP_CIPHER_CTX* context, const std::uint8_t* key,
                                                           const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> associated_data,
                                                           std::span<std::uint8_t> plaintext);
    // This thread's context for the key, made on its first use; null when OpenSSL fails.
    EVP_CIPHER_CTX* thread_context() const;

    std::unique_ptr<State> state_;
};

}  // namespace lumaris::service
