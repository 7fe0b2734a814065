#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lumaris::service {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

// The digest of a text's bytes.
inline Sha256Digest sha256_text(std::string_view text) {
    return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Over the whole width, without stopping at the first difference.
bool digests_equal(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace lumaris::service
