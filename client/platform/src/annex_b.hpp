#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumaris::platform {

// The NAL units of an Annex-B byte stream (start codes of three or four bytes), without their
// start codes. Bytes before the first start code are skipped.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

// The NAL unit type: bits 0..4 of the first byte for H.264, bits 1..6 for HEVC.
inline std::uint8_t nal_unit_type(std::span<const std::uint8_t> nal, bool hevc) {
    if (nal.empty()) return 0xFF;
    return hevc ? static_cast<std::uint8_t>((nal[0] >> 1) & 0x3F) : static_cast<std::uint8_t>(nal[0] & 0x1F);
}

}  // namespace lumaris::platform
