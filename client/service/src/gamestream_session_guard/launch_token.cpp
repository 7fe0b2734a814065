/*
 * Makes launch tokens from a random source and checks the shape of tokens and identifiers that
 * arrive as text. Generation maps Base64 into the alphabet that the token check accepts, so a
 * generated token passes it. The checks look at length and characters alone; whether a token was
 * issued is for the guard's books to say.
 */
#include "gamestream_session_guard/launch_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace lumaris::service {

namespace {

constexpr std::size_t kRandomBytes = 32;
constexpr std::size_t kMaxIdentifier = 128;

// Explicit ranges keep the locale out of the decision and refuse bytes outside ASCII.
bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::expected<GameStreamLaunchToken, CryptoError> GameStreamLaunchToken::generate(const RandomSource& random) {
    std::array<std::uint8_t, kRandomBytes> raw{};
    if (auto drawn = random(raw); !drawn) {
        // The source may have filled part of the buffer before it failed.
        OPENSSL_cleanse(raw.data(), raw.size());
        return std::unexpected(drawn.error());
    }
    // Standard Base64 of 32 bytes: 43 characters, one "=" and the terminating NUL.
    std::array<std::uint8_t, 45> encoded{};
    EVP_EncodeBlock(encoded.data(), raw.data(), static_cast<int>(raw.size()));
    GameStreamLaunchToken token;
    // Stops after 43 characters, which drops the "=" and the NUL.
    std::ranges::transform(encoded.begin(), encoded.begin() + kLength, token.text_.mutable_span().begin(),
                           [](std::uint8_t c) -> std::uint8_t {
                               if (c == '+') return '-';
                               if (c == '/') return '_';
                               return c;
                           });
    OPENSSL_cleanse(raw.data(), raw.size());
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return token;
}

bool is_valid_gamestream_identifier(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdentifier && std::ranges::all_of(id, [](char c) {
        return is_ascii_alphanumeric(c) || c == '.' || c == '_' || c == ':' || c == '-';
    });
}

bool is_well_formed_launch_token(std::string_view token) {
    return token.size() == GameStreamLaunchToken::kLength &&
           std::ranges::all_of(token, [](char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '_'; });
}

}  // namespace lumaris::service
