#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "gamestream/crypto_error.hpp"

namespace lumaris::service {

// Fills the whole buffer from the operating system's random source. On failure the buffer
// may be partly written and must not be used.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> buffer);

}  // namespace lumaris::service
