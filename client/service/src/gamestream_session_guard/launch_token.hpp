#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "gamestream/crypto_error.hpp"
#include "secret_bytes.hpp"

namespace lumaris::service {

// Fills a buffer with operating-system randomness; replaceable in tests.
using RandomSource = std::function<std::expected<void, CryptoError>(std::span<std::uint8_t>)>;

// A one-time launch token: 32 random bytes as 43 characters of unpadded Base64url.
// Wiped when it goes away.
class GameStreamLaunchToken {
public:
    static constexpr std::size_t kLength = 43;

    static std::expected<GameStreamLaunchToken, CryptoError> generate(const RandomSource& random);

    std::string_view expose_secret() const { return {reinterpret_cast<const char*>(text_.span().data()), kLength}; }

private:
    GameStreamLaunchToken() = default;
    SecretBytes<kLength> text_;
};

// 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool is_valid_gamestream_identifier(std::string_view id);

// Exactly 43 bytes of ASCII letters, digits, "-" and "_".
bool is_well_formed_launch_token(std::string_view token);

}  // namespace lumaris::service
