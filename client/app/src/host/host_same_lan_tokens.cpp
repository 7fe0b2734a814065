/*
 * Issues random tokens, redeems them once and wipes them. Tokens are appended, so the vector stays
 * in order of issue with the oldest first. Storing a new token and redeeming one both sweep out
 * expired entries first, and each removal goes through `forget`, which wipes the text before
 * erasing the entry.
 */
#include "host/host_same_lan_tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace lumaris::app {

std::string HostSameLanTokens::issue() {
    std::array<unsigned char, kTokenLength / 2> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kTokenLength);
    for (const unsigned char byte : bytes) {
        // The high half of the byte comes first: 0xa7 becomes "a7".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    dropExpired();
    // The sweep has run by now, so a live token is retired only when 8 live ones are held.
    if (tokens_.size() >= kOutstandingLimit) forget(0);
    tokens_.push_back({text, clock_.steadyNow() + kLifetime});
    return text;
}

bool HostSameLanTokens::redeem(std::string_view presented) {
    dropExpired();
    // This must come before the comparison, which reads exactly `kTokenLength` bytes from
    // `presented`.
    if (presented.size() != kTokenLength) return false;
    // One past the last index stands for no match.
    std::size_t match = tokens_.size();
    // Every outstanding token is compared, so the time taken says nothing of which one matched.
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (CRYPTO_memcmp(tokens_[i].text.data(), presented.data(), kTokenLength) == 0) match = i;
    }
    if (match == tokens_.size()) return false;
    forget(match);
    return true;
}

void HostSameLanTokens::revokeAll() {
    while (!tokens_.empty()) forget(tokens_.size() - 1);
}

void HostSameLanTokens::forget(std::size_t index) {
    OPENSSL_cleanse(tokens_[index].text.data(), tokens_[index].text.size());
    tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(index));
}

void HostSameLanTokens::dropExpired() {
    const auto now = clock_.steadyNow();
    // Walks backwards, so that erasing entry `i` does not shift the ones still to be visited.
    for (std::size_t i = tokens_.size(); i-- > 0;) {
        if (tokens_[i].expires <= now) forget(i);
    }
}

}  // namespace lumaris::app
