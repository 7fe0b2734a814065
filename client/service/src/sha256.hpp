#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumaris::service {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

// Over the whole width, without stopping at the first difference.
bool digests_equal(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace lumaris::service
