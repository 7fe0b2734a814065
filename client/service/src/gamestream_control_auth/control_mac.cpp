/*
 * Derives a session's MAC key from its control secret and computes the truncated tags that
 * authenticate control datagrams. A ControlMac is keyed once at construction and then restarted
 * for each tag, while protect_with_key makes a temporary one to append a tag to an outgoing
 * plaintext. OpenSSL failures surface as std::bad_alloc.
 */
#include "gamestream_control_auth/control_mac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <new>

#include "gamestream_control_messages/control_message.hpp"
#include "sha256.hpp"

namespace lumaris::service {

namespace {

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// OpenSSL fails these calls only when it cannot allocate.
void require(int result) {
    if (result != 1) throw std::bad_alloc();
}

EVP_MAC* hmac() {
    // Fetched once, on first use, and shared by every context; initialising a local static is
    // thread-safe.
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) throw std::bad_alloc();
    return mac.get();
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct ControlMac::Context {
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context;
};

ControlMacKey derive_control_mac_key(const SecretBytes<32>& control_secret) {
    std::array<std::uint8_t, kControlMacKeyLabel.size() + 32> input{};
    std::ranges::copy(kControlMacKeyLabel, input.begin());
    std::ranges::copy(control_secret.span(), input.begin() + kControlMacKeyLabel.size());
    auto digest = sha256(input);
    // The buffer holds a copy of the secret and the digest below equals the key, so both are
    // wiped; OPENSSL_cleanse is not optimised away as a plain memset could be.
    OPENSSL_cleanse(input.data(), input.size());
    ControlMacKey key{std::span<const std::uint8_t, 32>(digest)};
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

ControlMac::ControlMac(const ControlMacKey& key) : context_(std::make_unique<Context>()) {
    context_->context.reset(EVP_MAC_CTX_new(hmac()));
    if (!context_->context) throw std::bad_alloc();
    char digest_name[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    require(EVP_MAC_init(context_->context.get(), key.span().data(), key.span().size(), params));
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Context.
ControlMac::ControlMac(ControlMac&&) noexcept = default;
ControlMac& ControlMac::operator=(ControlMac&&) noexcept = default;
ControlMac::~ControlMac() = default;

ControlTag ControlMac::tag(std::span<const std::uint8_t> plaintext) {
    EVP_MAC_CTX* context = context_->context.get();
    // Restarting without a key keeps the key schedule from construction.
    require(EVP_MAC_init(context, nullptr, 0, nullptr));
    require(EVP_MAC_update(context, plaintext.data(), plaintext.size()));
    std::array<std::uint8_t, 32> full{};
    std::size_t length = 0;
    require(EVP_MAC_final(context, full.data(), &length, full.size()));
    ControlTag tag{};
    // Keeps the first 16 of the 32 bytes.
    std::copy_n(full.begin(), tag.size(), tag.begin());
    return tag;
}

std::expected<std::vector<std::uint8_t>, GameStreamControlAuthError> protect_with_key(
    std::span<const std::uint8_t> plaintext, const ControlMacKey& key) {
    if (plaintext.size() > kMaxControlPlaintext) {
        return std::unexpected(GameStreamControlAuthError::response_too_long(plaintext.size()));
    }
    // A fresh context leaves the session's own ControlMac untouched. A 100-byte plaintext becomes
    // a 116-byte datagram.
    const auto tag = ControlMac(key).tag(plaintext);
    std::vector<std::uint8_t> datagram;
    datagram.reserve(plaintext.size() + tag.size());
    datagram.insert(datagram.end(), plaintext.begin(), plaintext.end());
    datagram.insert(datagram.end(), tag.begin(), tag.end());
    return datagram;
}

}  // namespace lumaris::service
