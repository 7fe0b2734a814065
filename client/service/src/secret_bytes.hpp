/*
 * Keeps N secret bytes inline in the object, so no heap buffer is involved and wiping the array
 * clears all that the object held.
 */
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumaris::service {

// A fixed-size secret (a key, an IV): wiped when it goes away, compared in constant time.
template <std::size_t N>
class SecretBytes {
public:
    // Starts as all zeros through the member's initialiser.
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    // Each copy wipes itself; moving also copies, leaving the source intact until its destructor
    // runs.
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    // Unlike a plain memset, this is not optimised away before the object dies.
    ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    std::span<const std::uint8_t, N> span() const { return bytes_; }
    std::span<std::uint8_t, N> mutable_span() { return bytes_; }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace lumaris::service
