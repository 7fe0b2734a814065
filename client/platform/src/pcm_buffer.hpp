#pragma once

#include <cstdint>
#include <vector>

namespace lumaris::platform {

// Decoded audio: 32-bit float samples, channels interleaved frame by frame.
struct PcmBuffer {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t frame_count = 0;
    std::vector<float> samples;
};

}  // namespace lumaris::platform
