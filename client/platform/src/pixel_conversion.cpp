#include "pixel_conversion.hpp"

#include <cstring>

namespace lumaris::platform {
namespace {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

class ScaledImage {
public:
    ScaledImage(const DisplayImage& image, std::uint32_t width, std::uint32_t height)
        : image_(image), width_(width), height_(height) {}

    Rgb at(std::uint32_t x, std::uint32_t y) const {
        const auto source_x = static_cast<std::size_t>(std::uint64_t{x} * image_.width / width_);
        const auto source_y = static_cast<std::size_t>(std::uint64_t{y} * image_.height / height_);
        const auto* pixel = image_.data.data() + source_y * image_.bytes_per_row + source_x * 4;
        return Rgb{pixel[2], pixel[1], pixel[0]};
    }

private:
    const DisplayImage& image_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// BT.601 in full range, in 8-bit fixed point.
std::uint8_t luma(Rgb c, bool video_range) {
    const int y = (77 * c.r + 150 * c.g + 29 * c.b + 128) >> 8;
    return static_cast<std::uint8_t>(video_range ? 16 + (y * 219 + 127) / 255 : y);
}

std::uint8_t chroma(int centred, bool video_range) {
    return static_cast<std::uint8_t>(128 + (video_range ? centred * 224 / 255 : centred));
}

std::uint8_t blue_difference(Rgb c, bool video_range) {
    return chroma((-43 * c.r - 85 * c.g + 128 * c.b + 128) >> 8, video_range);
}

std::uint8_t red_difference(Rgb c, bool video_range) {
    return chroma((128 * c.r - 107 * c.g - 21 * c.b + 128) >> 8, video_range);
}

PixelBuffer to_nv12(const ScaledImage& source, std::uint32_t width, std::uint32_t height, std::uint32_t format) {
    const bool video_range = format == kPixelFormatNV12VideoRange;
    auto buffer = PixelBuffer::nv12(width, height, format);
    auto& luma_plane = buffer.planes[0];
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = luma_plane.bytes.data() + std::size_t{y} * luma_plane.bytes_per_row;
        for (std::uint32_t x = 0; x < width; ++x) row[x] = luma(source.at(x, y), video_range);
    }
    auto& chroma_plane = buffer.planes[1];
    for (std::uint32_t y = 0; y < chroma_plane.height; ++y) {
        auto* row = chroma_plane.bytes.data() + std::size_t{y} * chroma_plane.bytes_per_row;
        for (std::uint32_t x = 0; x < chroma_plane.width; ++x) {
            const auto colour = source.at(x * 2, y * 2);
            row[x * 2] = blue_difference(colour, video_range);
            row[x * 2 + 1] = red_difference(colour, video_range);
        }
    }
    return buffer;
}

PixelBuffer to_bgra(const ScaledImage& source, std::uint32_t width, std::uint32_t height) {
    auto buffer = PixelBuffer::bgra(width, height);
    auto& plane = buffer.planes[0];
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = plane.bytes.data() + std::size_t{y} * plane.bytes_per_row;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto colour = source.at(x, y);
            const std::uint8_t pixel[4] = {std::uint8_t(colour.b), std::uint8_t(colour.g), std::uint8_t(colour.r),
                                           0xFF};
            std::memcpy(row + std::size_t{x} * 4, pixel, 4);
        }
    }
    return buffer;
}

}  // namespace

std::optional<PixelBuffer> convert_display_image(const DisplayImage& image, std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t pixel_format) {
    if (image.bits_per_pixel != 32 || image.width == 0 || image.height == 0 || width == 0 || height == 0) {
        return std::nullopt;
    }
    if (image.bytes_per_row < std::uint64_t{image.width} * 4 ||
        image.data.size() < std::uint64_t{image.bytes_per_row} * image.height) {
        return std::nullopt;
    }
    const ScaledImage source(image, width, height);
    switch (pixel_format) {
        case kPixelFormatNV12FullRange:
        case kPixelFormatNV12VideoRange:
            return to_nv12(source, width, height, pixel_format);
        case kPixelFormatBGRA:
            return to_bgra(source, width, height);
        default:
            return std::nullopt;
    }
}

}  // namespace lumaris::platform
