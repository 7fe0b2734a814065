#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "display_list.hpp"
#include "media_sample.hpp"

struct SwsContext;

namespace lumaris::platform {

// How an image's pixels lie in memory: 32-bit pixels blue first (the fourth byte unused or
// alpha), or 8-bit luma with chroma at half width and height, interleaved (NV12) or in two
// planes (I420).
enum class PixelLayout { Bgrx, Bgra, Nv12, I420 };

// An image in memory that is not its own: the first row and the stride of each plane (the
// scaler reads four entries, unused ones null).
template <typename Byte>
struct PixelPlanes {
    PixelLayout layout = PixelLayout::Bgrx;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<Byte*, 4> rows{};
    std::array<int, 4> strides{};
};

// Scales and converts images with libswscale (fast bilinear when the size changes); colour
// conversions use BT.601, in full or video range. Keeps the context of the last shape (sizes,
// layouts, range), which a stream's frames share, so it is set up once per shape. Conversions
// from several threads take turns.
class PixelConverter {
public:
    PixelConverter();
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    // False when the scaler refuses the shape.
    bool convert(const PixelPlanes<const std::uint8_t>& source, const PixelPlanes<std::uint8_t>& target,
                 bool full_range);

    // A 32-bit display image at `width` x `height` in the pixel format: NV12 in full or video
    // range, or opaque BGRA. With `preserve_aspect_ratio` an image of another shape is scaled to
    // fit and centred, black bars filling the rest. None for an image of another depth, a
    // truncated image, an unknown format or a size the scaler refuses.
    std::optional<PixelBuffer> convert(const DisplayImage& image, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t pixel_format, bool preserve_aspect_ratio = false);

private:
    struct Shape {
        PixelLayout source_layout = PixelLayout::Bgrx;
        std::uint32_t source_width = 0;
        std::uint32_t source_height = 0;
        PixelLayout target_layout = PixelLayout::Bgrx;
        std::uint32_t target_width = 0;
        std::uint32_t target_height = 0;
        bool full_range = false;
        friend bool operator==(const Shape&, const Shape&) = default;
    };
    struct ContextFree {
        void operator()(SwsContext* context) const;
    };

    SwsContext* context_for(const Shape& shape);

    std::mutex mutex_;
    Shape shape_;
    std::unique_ptr<SwsContext, ContextFree> context_;
};

}  // namespace lumaris::platform
