#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media_sample.hpp"

namespace lumaris::native::macos {

// Interleaved signed 16-bit stereo from the left and right channels of a little-endian, packed
// linear PCM layout: float samples (32 or 64 bits) are clamped to -1..1 and scaled, NaN and the
// infinities become silence; integer samples must be 16-bit and are copied. None for a layout it
// cannot read or a sample outside its buffer.
std::optional<std::vector<std::int16_t>> interleaved_stereo_s16(const platform::AudioFormat& format,
                                                                std::uint32_t frames,
                                                                const std::vector<std::vector<std::uint8_t>>& buffers);

}  // namespace lumaris::native::macos
