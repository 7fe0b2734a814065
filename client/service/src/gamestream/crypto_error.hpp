/*
 * Declares an error value made of a kind, two sizes and a text, created through static factories
 * and compared as a whole.
 */
#pragma once

#include <cstddef>
#include <string>

namespace lumaris::service {

// Failures of the packet cipher and of the operating-system random source.
class CryptoError {
public:
    enum class Kind {
        InvalidKeyLength,
        InvalidNonceLength,
        InvalidDataLength,
        EncryptionFailed,
        AuthenticationFailed,
        KeyDerivationFailed,
        RandomGenerationFailed,
    };

    static CryptoError invalid_key_length(std::size_t expected, std::size_t got);
    static CryptoError invalid_nonce_length(std::size_t expected, std::size_t got);
    static CryptoError random_generation_failed(std::string os_error);
    // The variants without a payload.
    static CryptoError of(Kind kind);

    Kind kind() const { return kind_; }
    std::string message() const;

    // Sizes and text count as well, so equal kinds alone don't make two errors equal.
    friend bool operator==(const CryptoError&, const CryptoError&) = default;

private:
    explicit CryptoError(Kind kind) : kind_(kind) {}

    Kind kind_;
    // Set only for the two length kinds; both stay 0 otherwise.
    std::size_t expected_ = 0;
    std::size_t got_ = 0;
    // Filled only by `random_generation_failed`.
    std::string os_error_;
};

}  // namespace lumaris::service
