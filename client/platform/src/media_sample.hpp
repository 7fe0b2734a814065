#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// The media records that capture streams and compression sessions exchange: image buffers,
// media times and sample buffers of screen frames and audio.
namespace lumaris::platform {

constexpr std::uint32_t four_char_code(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr std::uint32_t kPixelFormatNV12FullRange = four_char_code("420f");
inline constexpr std::uint32_t kPixelFormatNV12VideoRange = four_char_code("420v");
inline constexpr std::uint32_t kPixelFormatBGRA = four_char_code("BGRA");

struct PixelPlane {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;
    std::vector<std::uint8_t> bytes;
};

// An image: one plane of 32-bit pixels (blue first) for BGRA; for NV12 a luma plane and a plane
// of interleaved Cb/Cr pairs at half the width and height (rounded up).
struct PixelBuffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = 0;
    std::vector<PixelPlane> planes;

    static PixelBuffer nv12(std::uint32_t width, std::uint32_t height,
                            std::uint32_t pixel_format = kPixelFormatNV12FullRange);
    static PixelBuffer bgra(std::uint32_t width, std::uint32_t height);
};

// value / timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;
    bool numeric = false;  // false for the infinities and the indefinite time

    static MediaTime from_ns(std::uint64_t nanoseconds);
};

// The completeness of a captured screen frame, as its attachment reports it.
namespace frame_status {
inline constexpr std::int64_t kComplete = 0;
inline constexpr std::int64_t kIdle = 1;
inline constexpr std::int64_t kBlank = 2;
inline constexpr std::int64_t kSuspended = 3;
inline constexpr std::int64_t kStarted = 4;
inline constexpr std::int64_t kStopped = 5;
}  // namespace frame_status

struct ScreenSample {
    bool valid = true;
    bool data_ready = true;
    std::optional<std::int64_t> frame_status;  // none: no attachment carries one
    std::shared_ptr<const PixelBuffer> image;  // none: the sample has no image buffer
    MediaTime presentation_time;
};

// A linear PCM layout description.
struct AudioFormat {
    double sample_rate = 48'000;
    std::uint32_t channels = 2;
    bool linear_pcm = true;
    bool is_float = true;
    bool packed = true;
    bool big_endian = false;
    bool non_interleaved = true;  // one buffer per channel
    std::uint32_t bits_per_channel = 32;
    std::uint32_t bytes_per_frame = 4;  // per buffer
};

inline constexpr std::int32_t kAudioBufferListStatusOk = 0;

struct AudioSample {
    bool valid = true;
    bool data_ready = true;
    MediaTime presentation_time;
    std::optional<AudioFormat> format;
    std::uint32_t frame_count = 0;
    std::vector<std::vector<std::uint8_t>> buffers;  // the buffer list

    // What reading the buffer list answers; tests set failures.
    std::int32_t list_size_status = kAudioBufferListStatusOk;
    std::optional<std::size_t> list_size_override;
    std::int32_t fill_status = kAudioBufferListStatusOk;
    bool has_block_buffer = true;

    // Status and bytes of the list structure that holds the buffers (8 bytes, and 16 per buffer).
    std::pair<std::int32_t, std::size_t> buffer_list_size() const {
        return {list_size_status, list_size_override.value_or(8 + 16 * buffers.size())};
    }
};

using SampleBuffer = std::variant<ScreenSample, AudioSample>;

}  // namespace lumaris::platform
