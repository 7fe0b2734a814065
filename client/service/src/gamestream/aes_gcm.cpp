#include "gamestream/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace lumaris::service {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

constexpr int kEncrypt = 1;
constexpr int kDecrypt = 0;

// OpenSSL takes int lengths; longer inputs go through in pieces.
constexpr std::size_t kMaxUpdate = std::size_t{INT_MAX} & ~std::size_t{15};

bool update_associated_data(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const std::size_t piece = std::min(data.size(), kMaxUpdate);
        int written = 0;
        if (EVP_CipherUpdate(context, nullptr, &written, data.data(), static_cast<int>(piece)) != 1) return false;
        data = data.subspan(piece);
    }
    return true;
}

bool update_payload(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> in, std::uint8_t* out) {
    while (!in.empty()) {
        const std::size_t piece = std::min(in.size(), kMaxUpdate);
        int written = 0;
        if (EVP_CipherUpdate(context, out, &written, in.data(), static_cast<int>(piece)) != 1) return false;
        in = in.subspan(piece);
        out += piece;
    }
    return true;
}

// GCM's final step writes no bytes; it computes or checks the tag.
bool finish(EVP_CIPHER_CTX* context) {
    std::array<std::uint8_t, 16> unused{};
    int written = 0;
    return EVP_CipherFinal_ex(context, unused.data(), &written) == 1;
}

}  // namespace

struct AesGcm::State {
    std::mutex mutex;
    // One context serves both directions: GCM runs AES forwards either way, so the key
    // schedule is set once and each call only loads the nonce and the direction.
    CipherContext context;
};

AesGcm::AesGcm(std::span<const std::uint8_t, kKeySize> key) : state_(std::make_unique<State>()) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (context && EVP_CipherInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr, kEncrypt) == 1) {
        state_->context = std::move(context);
    }
}

AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

std::expected<std::vector<std::uint8_t>, CryptoError> AesGcm::encrypt(
    const Nonce& nonce, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data) const {
    if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::of(CryptoError::Kind::EncryptionFailed));
    std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
    auto written = encrypt_into(nonce, plaintext, associated_data, sealed);
    if (!written) return std::unexpected(written.error());
    return sealed;
}

std::expected<std::size_t, CryptoError> AesGcm::encrypt_into(const Nonce& nonce,
                                                             std::span<const std::uint8_t> plaintext,
                                                             std::span<const std::uint8_t> associated_data,
                                                             std::span<std::uint8_t> sealed) const {
    const auto failed = std::unexpected(CryptoError::of(CryptoError::Kind::EncryptionFailed));
    if (plaintext.size() > kMaxPlaintext) return failed;
    if (sealed.size() < plaintext.size() + kTagSize) {
        return std::unexpected(CryptoError::of(CryptoError::Kind::InvalidDataLength));
    }
    if (!state_ || !state_->context) return failed;

    std::lock_guard lock(state_->mutex);
    EVP_CIPHER_CTX* context = state_->context.get();
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce.data(), kEncrypt) != 1 ||
        !update_associated_data(context, associated_data) || !update_payload(context, plaintext, sealed.data()) ||
        !finish(context) ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            sealed.data() + plaintext.size()) != 1) {
        return failed;
    }
    return plaintext.size() + kTagSize;
}

std::expected<std::vector<std::uint8_t>, CryptoError> AesGcm::decrypt(
    const Nonce& nonce, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associated_data) const {
    if (sealed.size() < kTagSize) return std::unexpected(CryptoError::of(CryptoError::Kind::AuthenticationFailed));
    std::vector<std::uint8_t> plaintext(sealed.size() - kTagSize);
    auto written = decrypt_into(nonce, sealed, associated_data, plaintext);
    if (!written) return std::unexpected(written.error());
    return plaintext;
}

std::expected<std::size_t, CryptoError> AesGcm::decrypt_into(const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                                             std::span<const std::uint8_t> associated_data,
                                                             std::span<std::uint8_t> plaintext) const {
    const auto failed = std::unexpected(CryptoError::of(CryptoError::Kind::AuthenticationFailed));
    if (sealed.size() < kTagSize) return failed;
    const std::size_t length = sealed.size() - kTagSize;
    if (plaintext.size() < length) return std::unexpected(CryptoError::of(CryptoError::Kind::InvalidDataLength));
    if (!state_ || !state_->context) return failed;

    // The tag is copied first: `plaintext` may overlay `sealed`.
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(sealed.data() + length, kTagSize, tag.begin());

    std::lock_guard lock(state_->mutex);
    EVP_CIPHER_CTX* context = state_->context.get();
    // The tag check in EVP_CipherFinal_ex compares in constant time.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce.data(), kDecrypt) != 1 ||
        !update_associated_data(context, associated_data) ||
        !update_payload(context, sealed.first(length), plaintext.data()) ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        !finish(context)) {
        OPENSSL_cleanse(plaintext.data(), length);
        return failed;
    }
    return length;
}

}  // namespace lumaris::service
