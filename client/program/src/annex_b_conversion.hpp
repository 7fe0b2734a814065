#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gamestream_video_codec.hpp"

namespace lumaris::program {

// The largest access unit the decoder takes, in bytes.
inline constexpr std::size_t kMaxAccessUnitBytes = 16'777'216;

// One access unit rewritten for the decompression session.
struct AnnexBAccessUnit {
    // Every NAL unit in stream order, each after its length as 4 bytes big-endian.
    std::vector<std::uint8_t> sampleData;
    // Each without start code: H.264 SPS, PPS; H.265 VPS, SPS, PPS; only those present, the last
    // occurrence of each.
    std::vector<std::vector<std::uint8_t>> parameterSets;
    // The unit holds a random-access slice (H.264 IDR, H.265 IRAP).
    bool containsKeyframe = false;
};

// Nothing when `data` is not one valid Annex-B access unit of the codec holding at least one
// slice. Pure; any thread.
std::optional<AnnexBAccessUnit> convertAnnexB(std::span<const std::uint8_t> data, GameStreamVideoCodec codec);

}  // namespace lumaris::program
