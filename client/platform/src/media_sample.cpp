#include "media_sample.hpp"

namespace lumaris::platform {
namespace {

constexpr std::int32_t kNanosecondTimescale = 1'000'000'000;

PixelPlane plane(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel) {
    const auto bytes_per_row = width * bytes_per_pixel;
    return PixelPlane{width, height, bytes_per_row, std::vector<std::uint8_t>(std::size_t{bytes_per_row} * height)};
}

}  // namespace

PixelBuffer PixelBuffer::nv12(std::uint32_t width, std::uint32_t height, std::uint32_t pixel_format) {
    PixelBuffer buffer{width, height, pixel_format, {}};
    buffer.planes.push_back(plane(width, height, 1));
    buffer.planes.push_back(plane((width + 1) / 2, (height + 1) / 2, 2));
    return buffer;
}

PixelBuffer PixelBuffer::bgra(std::uint32_t width, std::uint32_t height) {
    PixelBuffer buffer{width, height, kPixelFormatBGRA, {}};
    buffer.planes.push_back(plane(width, height, 4));
    return buffer;
}

MediaTime MediaTime::from_ns(std::uint64_t nanoseconds) {
    return MediaTime{static_cast<std::int64_t>(nanoseconds), kNanosecondTimescale, true, true};
}

}  // namespace lumaris::platform
