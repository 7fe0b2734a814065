/*
 * Converts pictures between RGB and YUV layouts through one cached libswscale context. The
 * display-image overload checks its input, allocates the output planes, places the picture inside
 * the frame and then calls the plane overload, which takes the lock, gets a context for the shape
 * and runs the scaler. Black bars are painted before scaling, and the scaler is pointed only at
 * the picture's rectangle, so the bars survive around it.
 */
#include "pixel_conversion.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace lumaris::platform {
namespace {

// Rows start on 64-byte boundaries, where the scaler's vector code reads and writes fastest.
constexpr std::uint32_t kRowAlignment = 64;

// Rounds each row up to the alignment: 100 pixels of 4 bytes are 400 bytes, and (400 + 63) / 64 *
// 64 gives 448. The bytes start as zero, which fill_black() relies on for BGRA.
PixelPlane aligned_plane(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel) {
    const auto bytes_per_row = (width * bytes_per_pixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    return PixelPlane{width, height, bytes_per_row, std::vector<std::uint8_t>(std::size_t{bytes_per_row} * height)};
}

AVPixelFormat av_format(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Bgrx:
            return AV_PIX_FMT_BGR0;
        case PixelLayout::Bgra:
            return AV_PIX_FMT_BGRA;
        case PixelLayout::Nv12:
            return AV_PIX_FMT_NV12;
        case PixelLayout::I420:
            return AV_PIX_FMT_YUV420P;
    }
    return AV_PIX_FMT_NONE;
}

bool is_rgb(PixelLayout layout) {
    return layout == PixelLayout::Bgrx || layout == PixelLayout::Bgra;
}

struct Placement {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Where a picture of `image_width` x `image_height` lies, scaled to fit and centred, in a frame of
// `width` x `height`: on even pixels, so that NV12's chroma pairs fall wholly inside or outside.
Placement fitted(std::uint32_t image_width, std::uint32_t image_height, std::uint32_t width, std::uint32_t height) {
    // The smaller ratio wins, so neither side overflows: 1920x1080 in 1024x768 scales by 0.533 to
    // 1024x576, with 96 rows above and below.
    const double scale = std::min(double(width) / image_width, double(height) / image_height);
    const auto even = [](double value, std::uint32_t limit) {
        // Rounds to the nearest even number, but never to nothing: a very thin picture keeps 2
        // pixels, or 1 in a frame only 1 wide. In an odd frame the rounding can pass the edge, as
        // 5 becomes 6, and the clamp brings it back to 5.
        return std::clamp(std::uint32_t(std::lround(value / 2)) * 2, std::min(2u, limit), limit);
    };
    Placement placement{.width = even(image_width * scale, width), .height = even(image_height * scale, height)};
    // Half the gap, rounded down to an even number: a gap of 192 gives 96, a gap of 6 gives 2.
    placement.left = (width - placement.width) / 4 * 2;
    placement.top = (height - placement.height) / 4 * 2;
    return placement;
}

// Black, as the layout writes it: opaque BGRA, or NV12 with luma at the range's floor.
void fill_black(PixelBuffer& buffer, bool full_range) {
    if (buffer.planes.size() == 1) {
        // Blue, green and red are already zero from the allocation, so only the alpha byte of each
        // pixel needs writing.
        for (std::size_t i = 0; i + 3 < buffer.planes[0].bytes.size(); i += 4) buffer.planes[0].bytes[i + 3] = 0xff;
        return;
    }
    std::ranges::fill(buffer.planes[0].bytes, full_range ? 0 : 16);
    // 128 is the neutral chroma value, without colour, in both ranges.
    std::ranges::fill(buffer.planes[1].bytes, 128);
}

}  // namespace

void PixelConverter::ContextFree::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

PixelConverter::PixelConverter() = default;
PixelConverter::~PixelConverter() = default;

// Gives the cached context when the shape is unchanged, otherwise builds a new one; null when
// libswscale refuses. The caller must hold mutex_ for as long as it uses the result, which the
// next change of shape frees.
SwsContext* PixelConverter::context_for(const Shape& shape) {
    if (context_ && shape == shape_) return context_.get();
    // Once this is empty, a failure below leaves no context, so the old shape_ cannot match on the
    // next call.
    context_.reset();
    // Filtering costs half as much again when the size stays, where it adds little.
    const bool scaled = shape.source_width != shape.target_width || shape.source_height != shape.target_height;
    std::unique_ptr<SwsContext, ContextFree> context(sws_getContext(
        static_cast<int>(shape.source_width), static_cast<int>(shape.source_height), av_format(shape.source_layout),
        static_cast<int>(shape.target_width), static_cast<int>(shape.target_height), av_format(shape.target_layout),
        scaled ? SWS_FAST_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr));
    if (!context) return nullptr;
    // RGB is full range; YUV keeps its range unless it is made from RGB.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    const int range = shape.full_range ? 1 : 0;
    const int source_range = is_rgb(shape.source_layout) ? 1 : range;
    const int target_range = is_rgb(shape.target_layout) ? 1 : range;
    // The last three arguments are neutral: brightness 0, and contrast and saturation of 1.0 in
    // 16.16 fixed point.
    if (sws_setColorspaceDetails(context.get(), bt601, source_range, bt601, target_range, 0, 1 << 16, 1 << 16) < 0) {
        return nullptr;
    }
    shape_ = shape;
    context_ = std::move(context);
    return context_.get();
}

bool PixelConverter::convert(const PixelPlanes<const std::uint8_t>& source, const PixelPlanes<std::uint8_t>& target,
                             bool full_range) {
    // Held through the scaling too, since the context has working state of its own and another
    // thread's shape could replace it.
    std::lock_guard lock(mutex_);
    auto* context = context_for(
        {source.layout, source.width, source.height, target.layout, target.width, target.height, full_range});
    if (context == nullptr) return false;
    // The scaler returns the number of rows it wrote, so anything short of the full target height
    // counts as failure.
    return sws_scale(context, source.rows.data(), source.strides.data(), 0, static_cast<int>(source.height),
                     target.rows.data(), target.strides.data()) == static_cast<int>(target.height);
}

std::optional<PixelBuffer> PixelConverter::convert(const DisplayImage& image, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t pixel_format, bool preserve_aspect_ratio) {
    if (image.bits_per_pixel != 32 || image.width == 0 || image.height == 0 || width == 0 || height == 0) {
        return std::nullopt;
    }
    // Computed in 64 bits, because width * 4 or stride * height could wrap in 32 bits and let a
    // truncated image through.
    if (image.bytes_per_row < std::uint64_t{image.width} * 4 ||
        image.data.size() < std::uint64_t{image.bytes_per_row} * image.height) {
        return std::nullopt;
    }
    PixelBuffer buffer{width, height, pixel_format, {}};
    PixelPlanes<std::uint8_t> target{.width = width, .height = height};
    if (pixel_format == kPixelFormatBGRA) {
        target.layout = PixelLayout::Bgra;
        buffer.planes.push_back(aligned_plane(width, height, 4));
    } else if (pixel_format == kPixelFormatNV12FullRange || pixel_format == kPixelFormatNV12VideoRange) {
        target.layout = PixelLayout::Nv12;
        buffer.planes.push_back(aligned_plane(width, height, 1));
        // Chroma sizes round up, so an odd last column or row still has its pair: a width of 5
        // needs 3 pairs, or 6 bytes before alignment.
        buffer.planes.push_back(aligned_plane((width + 1) / 2, (height + 1) / 2, 2));
    } else {
        return std::nullopt;
    }
    const bool full_range = pixel_format != kPixelFormatNV12VideoRange;
    // Another shape than the frame's is scaled into the middle of it, between black bars.
    Placement placement{.width = width, .height = height};
    // Cross-multiplying compares the shapes exactly, without division: 1920x1080 into 1280x720
    // gives 1,382,400 on both sides, so no bars are needed.
    if (preserve_aspect_ratio && std::uint64_t{image.width} * height != std::uint64_t{image.height} * width) {
        placement = fitted(image.width, image.height, width, height);
        fill_black(buffer, full_range);
    }
    target.width = placement.width;
    target.height = placement.height;
    for (std::size_t i = 0; i < buffer.planes.size(); ++i) {
        // Chroma planes are at half resolution; a BGRA pixel and an NV12 chroma pair are 4 and 2
        // bytes, a luma sample 1.
        const std::uint32_t subsampling = i == 0 ? 1 : 2;
        const std::uint32_t bytes_per_pixel = target.layout == PixelLayout::Bgra ? 4 : i == 0 ? 1 : 2;
        // Moves the plane's first row to the picture's corner. With top 96 and left 10 in NV12,
        // luma starts at row 96, byte 10, and chroma at row 48, byte 10 (5 pairs of 2 bytes). The
        // even placement makes these halvings exact.
        const std::size_t offset = std::size_t{placement.top / subsampling} * buffer.planes[i].bytes_per_row +
                                   std::size_t{placement.left / subsampling} * bytes_per_pixel;
        target.rows[i] = buffer.planes[i].bytes.data() + offset;
        target.strides[i] = static_cast<int>(buffer.planes[i].bytes_per_row);
    }
    // Described as Bgrx so that whatever the fourth byte holds is not taken for transparency.
    const PixelPlanes<const std::uint8_t> source{.layout = PixelLayout::Bgrx,
                                                 .width = image.width,
                                                 .height = image.height,
                                                 .rows = {image.data.data()},
                                                 .strides = {static_cast<int>(image.bytes_per_row)}};
    if (!convert(source, target, full_range)) return std::nullopt;
    return buffer;
}

}  // namespace lumaris::platform
