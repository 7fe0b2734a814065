/*
 * Converts captured PCM buffers to interleaved 16-bit stereo. The layout is checked once, then
 * each frame yields a left and a right sample through a bounds-checked read that also converts the
 * format. A single unreadable sample fails the whole block, so callers get complete audio or none.
 */
#include "capture_pcm.hpp"

#include <cmath>
#include <cstring>

namespace lumaris::native::macos {
namespace {

std::int16_t from_float(double sample) {
    // Has to come first: NaN fails both comparisons below and would reach lround. For finite
    // input, 0.5 becomes 16383.5 and rounds to 16384.
    if (!std::isfinite(sample)) return 0;
    if (sample <= -1.0) return -32768;
    if (sample >= 1.0) return 32767;
    return static_cast<std::int16_t>(std::lround(sample * 32767.0));
}

// The sample at `offset`, when the whole of it lies inside the buffer.
std::optional<std::int16_t> read_sample(const platform::AudioFormat& format, const std::vector<std::uint8_t>& buffer,
                                        std::size_t offset) {
    const std::size_t bytes = format.bits_per_channel / 8;
    // Subtracting after the first test avoids an overflow that offset + bytes could have.
    if (offset > buffer.size() || buffer.size() - offset < bytes) return std::nullopt;
    const auto* at = buffer.data() + offset;
    if (format.is_float && bytes == 4) {
        float value = 0;
        // Copied bytewise because the buffer offset need not be aligned for the sample type.
        std::memcpy(&value, at, sizeof(value));
        return from_float(value);
    }
    if (format.is_float && bytes == 8) {
        double value = 0;
        std::memcpy(&value, at, sizeof(value));
        return from_float(value);
    }
    if (!format.is_float && bytes == 2) {
        std::int16_t value = 0;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    // Other widths, such as 24-bit integers, end up here and make the conversion fail.
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::int16_t>> interleaved_stereo_s16(const platform::AudioFormat& format,
                                                                std::uint32_t frames,
                                                                const std::vector<std::vector<std::uint8_t>>& buffers) {
    if (!format.linear_pcm || !format.packed || format.big_endian) return std::nullopt;
    if (buffers.empty() || buffers[0].empty()) return std::nullopt;
    if (format.bits_per_channel == 0 || format.bits_per_channel % 8 != 0 || format.bytes_per_frame == 0) {
        return std::nullopt;
    }
    if (format.non_interleaved && buffers.size() < 2) return std::nullopt;
    const auto& left_buffer = buffers[0];
    const auto& right_buffer = format.non_interleaved ? buffers[1] : buffers[0];
    // Interleaved 16-bit stereo with 4-byte frames has frame 3 at offsets 12 and 14. With separate
    // buffers both channels use the same offset, each in its own buffer.
    const std::size_t right_shift = format.non_interleaved ? 0 : format.bits_per_channel / 8;

    std::vector<std::int16_t> samples;
    samples.reserve(std::size_t{frames} * 2);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        const std::size_t offset = std::size_t{frame} * format.bytes_per_frame;
        const auto left = read_sample(format, left_buffer, offset);
        const auto right = read_sample(format, right_buffer, offset + right_shift);
        if (!left || !right) return std::nullopt;
        samples.push_back(*left);
        samples.push_back(*right);
    }
    // With a valid layout, zero frames give an empty vector rather than none.
    return samples;
}

}  // namespace lumaris::native::macos
