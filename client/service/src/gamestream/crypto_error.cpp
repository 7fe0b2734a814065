/*
 * Builds cipher and random-source errors and words them. Kinds with details have their own
 * factory, the rest go through `of`, and `message` reads only the fields that belong to the kind.
 */
#include "gamestream/crypto_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace lumaris::service {

// Required size first, actual size second: 16 and 12 give "Invalid key length: expected 16, got
// 12".
CryptoError CryptoError::invalid_key_length(std::size_t expected, std::size_t got) {
    CryptoError error(Kind::InvalidKeyLength);
    error.expected_ = expected;
    error.got_ = got;
    return error;
}

CryptoError CryptoError::invalid_nonce_length(std::size_t expected, std::size_t got) {
    CryptoError error(Kind::InvalidNonceLength);
    error.expected_ = expected;
    error.got_ = got;
    return error;
}

CryptoError CryptoError::random_generation_failed(std::string os_error) {
    CryptoError error(Kind::RandomGenerationFailed);
    error.os_error_ = std::move(os_error);
    return error;
}

// The kind is taken as it is, so a length kind made here would report 0 for both sizes.
CryptoError CryptoError::of(Kind kind) {
    return CryptoError(kind);
}

std::string CryptoError::message() const {
    switch (kind_) {
        case Kind::InvalidKeyLength:
            return fmt::format("Invalid key length: expected {}, got {}", expected_, got_);
        case Kind::InvalidNonceLength:
            return fmt::format("Invalid nonce length: expected {}, got {}", expected_, got_);
        case Kind::InvalidDataLength:
            return "Invalid data length";
        case Kind::EncryptionFailed:
            return "Encryption failed";
        case Kind::AuthenticationFailed:
            // One text for a failed decryption and a failed tag check, so the message doesn't tell
            // them apart.
            return "Decryption or authentication failed";
        case Kind::KeyDerivationFailed:
            return "Key derivation failed";
        case Kind::RandomGenerationFailed:
            return fmt::format("Operating-system random number generation failed: {}", os_error_);
    }
    return {};
}

}  // namespace lumaris::service
