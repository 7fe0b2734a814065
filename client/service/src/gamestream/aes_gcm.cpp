#include "gamestream/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>

#include "secret_bytes.hpp"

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

// The key and, per thread that has used it, that thread's own context with the key schedule
// set: sealing and opening only load a nonce, and threads never wait for each other. Freeing a
// context wipes its key schedule, so dropping the cipher wipes every copy of the key.
struct AesGcm::State {
    explicit State(std::span<const std::uint8_t, kKeySize> bytes) : key(bytes), id(next_id.fetch_add(1) + 1) {}

    // Numbers are never reused, so what a thread remembers of a cipher that is gone can never
    // be taken for a newer one.
    static inline std::atomic<std::uint64_t> next_id = 0;

    const SecretBytes<kKeySize> key;
    const std::uint64_t id;
    std::mutex mutex;  // guards `contexts`
    std::vector<std::pair<std::thread::id, CipherContext>> contexts;
};

namespace {

// The contexts this thread used last, by cipher number: most calls find theirs here without a lock.
struct RecentContext {
    std::uint64_t cipher = 0;
    EVP_CIPHER_CTX* context = nullptr;
};
constexpr std::size_t kRecentContexts = 4;
thread_local std::array<RecentContext, kRecentContexts> t_recent{};
thread_local std::size_t t_next_recent = 0;

}  // namespace

EVP_CIPHER_CTX* AesGcm::thread_context() const {
    if (!state_) return nullptr;
    for (const auto& recent : t_recent) {
        if (recent.cipher == state_->id) return recent.context;
    }
    std::lock_guard lock(state_->mutex);
    const auto self = std::this_thread::get_id();
    auto found = std::ranges::find(state_->contexts, self, &std::pair<std::thread::id, CipherContext>::first);
    if (found == state_->contexts.end()) {
        CipherContext context(EVP_CIPHER_CTX_new());
        // GCM runs AES forwards either way, so one key schedule serves sealing and opening.
        if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, state_->key.span().data(), nullptr,
                                          kEncrypt) != 1) {
            return nullptr;
        }
        state_->contexts.emplace_back(self, std::move(context));
        found = std::prev(state_->contexts.end());
    }
    t_recent[t_next_recent] = {state_->id, found->second.get()};
    t_next_recent = (t_next_recent + 1) % kRecentContexts;
    return found->second.get();
}

AesGcm::AesGcm(std::span<const std::uint8_t, kKeySize> key) : state_(std::make_unique<State>(key)) {}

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
    EVP_CIPHER_CTX* context = thread_context();
    if (context == nullptr) return failed;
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
    return open_on(thread_context(), nullptr, nonce, sealed, associated_data, plaintext);
}

std::expected<std::size_t, CryptoError> AesGcm::decrypt_once(std::span<const std::uint8_t, kKeySize> key,
                                                             const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                                             std::span<const std::uint8_t> associated_data,
                                                             std::span<std::uint8_t> plaintext) {
    // Keyed afresh for every call; the cipher is fetched once per thread, not per call.
    thread_local CipherContext t_context;
    if (!t_context) {
        CipherContext context(EVP_CIPHER_CTX_new());
        if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, kDecrypt) != 1) {
            return std::unexpected(CryptoError::of(CryptoError::Kind::AuthenticationFailed));
        }
        t_context = std::move(context);
    }
    const auto opened = open_on(t_context.get(), key.data(), nonce, sealed, associated_data, plaintext);
    // Keying it with a blank key overwrites the schedule; should that fail, freeing wipes it.
    static constexpr std::array<std::uint8_t, kKeySize> kBlankKey{};
    if (EVP_CipherInit_ex(t_context.get(), nullptr, nullptr, kBlankKey.data(), nullptr, kDecrypt) != 1) {
        t_context.reset();
    }
    return opened;
}

std::expected<std::size_t, CryptoError> AesGcm::open_on(EVP_CIPHER_CTX* context, const std::uint8_t* key,
                                                        const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                                        std::span<const std::uint8_t> associated_data,
                                                        std::span<std::uint8_t> plaintext) {
    const auto failed = std::unexpected(CryptoError::of(CryptoError::Kind::AuthenticationFailed));
    if (sealed.size() < kTagSize) return failed;
    const std::size_t length = sealed.size() - kTagSize;
    if (plaintext.size() < length) return std::unexpected(CryptoError::of(CryptoError::Kind::InvalidDataLength));
    if (context == nullptr) return failed;

    // The tag is copied first: `plaintext` may overlay `sealed`.
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(sealed.data() + length, kTagSize, tag.begin());

    // The tag check in EVP_CipherFinal_ex compares in constant time.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, key, nonce.data(), kDecrypt) != 1 ||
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
