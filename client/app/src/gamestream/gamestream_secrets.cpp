/*
 * Zeroes and compares secret memory through OpenSSL.
 */
#include "gamestream/gamestream_secrets.hpp"

#include <openssl/crypto.h>

namespace lumaris::app {

void wipeBytes(std::span<std::byte> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipeText(QString& text) {
    // The check must come first: on a shared string the non-const data() would detach, and only
    // the fresh copy would be wiped.
    if (text.isDetached()) wipeBytes(std::as_writable_bytes(std::span(text.data(), text.size())));
}

void wipeByteArray(QByteArray& bytes) {
    if (bytes.isDetached()) wipeBytes(std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
}

bool secretBytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // CRYPTO_memcmp takes one length for both ranges, so the sizes must match before it runs.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        // Wiped before the assignment, which could otherwise leave the tail of a longer old text
        // in the buffer or free the old buffer unwiped.
        wipe();
        utf8_ = other.utf8_;
    }
    return *this;
}

}  // namespace lumaris::app
