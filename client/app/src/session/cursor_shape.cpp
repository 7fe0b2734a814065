/*
 * Checks a cursor shape and converts it to tightly packed RGBA. `layoutOf` does all the validation
 * and works out the row stride and picture height; both the check and the decoder go through it,
 * so they accept the same shapes. The two converters index the bytes without further tests and
 * must run only with a layout it returned.
 */
#include "session/cursor_shape.hpp"

#include <algorithm>
#include <cstddef>

namespace lumaris::app {
namespace {

struct Layout {
    bool monochrome = false;
    int imageHeight = 0;
    std::size_t stride = 0;
};

std::expected<Layout, CursorShapeError> layoutOf(const CursorShape& shape) {
    if (shape.bytes.empty() || shape.width <= 0 || shape.height <= 0) return std::unexpected(CursorShapeError::Empty);
    const bool monochrome = shape.type == 1;
    if (!monochrome && shape.type != 2 && shape.type != 4) return std::unexpected(CursorShapeError::UnknownType);
    // The two masks are stacked, so a height of 64 means a 32-row picture; a height of 1 halves to
    // 0 and is refused below.
    const int imageHeight = monochrome ? shape.height / 2 : shape.height;
    if (imageHeight <= 0) return std::unexpected(CursorShapeError::Empty);
    if (shape.width > kMaxCursorShapeSide || imageHeight > kMaxCursorShapeSide) {
        return std::unexpected(CursorShapeError::TooLarge);
    }
    // With the sizes bounded, no product below comes near the range of 64 bits.
    const auto width = static_cast<std::size_t>(shape.width);
    // One-bit rows are rounded up to whole bytes: 33 pixels need (33 + 7) / 8 = 5, while the same
    // width in colour needs 132.
    const std::size_t pixelBytes = monochrome ? (width + 7) / 8 : width * 4;
    // A negative pitch counts as 0, and one too small for the pixels gives way to their size. For
    // 33 one-bit pixels, pitch 8 gives a stride of 8 and pitch 2 a stride of 5.
    const std::size_t stride = std::max(static_cast<std::size_t>(std::max(shape.pitch, 0)), pixelBytes);
    // Uses the full height, not the picture's, so that both masks are covered: stride 8 and height
    // 64 need 512 bytes.
    if (stride * static_cast<std::size_t>(shape.height) > shape.bytes.size()) {
        return std::unexpected(CursorShapeError::TooFewBytes);
    }
    return Layout{monochrome, imageHeight, stride};
}

CursorShapeImage monochromeImage(const CursorShape& shape, const Layout& layout) {
    CursorShapeImage image{std::vector<std::uint8_t>(std::size_t(shape.width) * layout.imageHeight * 4), shape.width,
                           layout.imageHeight};
    // Pixel 10 is in byte 1 of its row, shifted right by 7 - 2 = 5.
    const auto bit = [&](int row, int x) {
        return (shape.bytes[std::size_t(row) * layout.stride + std::size_t(x / 8)] >> (7 - x % 8)) & 1;
    };
    for (int y = 0; y < layout.imageHeight; ++y) {
        for (int x = 0; x < shape.width; ++x) {
            const int andBit = bit(y, x);
            // The XOR mask starts right after the AND mask's rows, hence the row offset.
            const int xorBit = bit(y + layout.imageHeight, x);
            // AND 0 gives an opaque pixel, white if XOR is 1 and black if 0. AND 1 with XOR 0 is
            // transparent. Both 1 means inverting the screen, which RGBA cannot express, so it
            // becomes black at alpha 128.
            const std::uint8_t level = !andBit && xorBit ? 255 : 0;
            const std::uint8_t alpha = andBit ? (xorBit ? 128 : 0) : 255;
            std::uint8_t* pixel = image.rgba.data() + (std::size_t(y) * shape.width + x) * 4;
            pixel[0] = pixel[1] = pixel[2] = level;
            pixel[3] = alpha;
        }
    }
    return image;
}

CursorShapeImage colourImage(const CursorShape& shape, const Layout& layout) {
    CursorShapeImage image{std::vector<std::uint8_t>(std::size_t(shape.width) * shape.height * 4), shape.width,
                           shape.height};
    for (int y = 0; y < shape.height; ++y) {
        // Source rows advance by the stride, which may include padding, and output rows by exactly
        // four bytes a pixel.
        const std::uint8_t* row = shape.bytes.data() + std::size_t(y) * layout.stride;
        std::uint8_t* out = image.rgba.data() + std::size_t(y) * shape.width * 4;
        for (int x = 0; x < shape.width; ++x, row += 4, out += 4) {
            // Swaps blue and red; alpha is copied as it is, for masked colour too.
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
            out[3] = row[3];
        }
    }
    return image;
}

}  // namespace

std::string_view message(CursorShapeError error) {
    switch (error) {
        case CursorShapeError::Empty:
            return "cursor shape has no pixels";
        case CursorShapeError::UnknownType:
            return "cursor shape type is unknown";
        case CursorShapeError::TooLarge:
            return "cursor shape is larger than 512 x 512 pixels";
        case CursorShapeError::TooFewBytes:
            return "cursor shape has fewer bytes than its rows need";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about a newly added one.
    return "cursor shape is unusable";
}

std::expected<void, CursorShapeError> checkCursorShape(const CursorShape& shape) {
    const auto layout = layoutOf(shape);
    if (!layout) return std::unexpected(layout.error());
    return {};
}

std::expected<CursorShapeImage, CursorShapeError> decodeCursorShape(const CursorShape& shape) {
    const auto layout = layoutOf(shape);
    if (!layout) return std::unexpected(layout.error());
    return layout->monochrome ? monochromeImage(shape, *layout) : colourImage(shape, *layout);
}

}  // namespace lumaris::app
