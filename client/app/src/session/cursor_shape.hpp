#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

// The host's cursor shape as it arrives, checked and decoded to RGBA. Needs no Qt, so that the
// fuzz build reaches it.
namespace lumaris::app {

// Byte layouts, rows of `pitch` bytes or more if the pixels need more:
// - type 1, monochrome: an AND mask over an XOR mask, one bit a pixel, the most significant bit
//   first; `height` covers both masks, twice the cursor's height;
// - type 2, colour, and type 4, masked colour (read as colour): blue, green, red, alpha a pixel.
struct CursorShape {
    int type = 1;
    int width = 0;
    int height = 0;
    int pitch = 0;
    std::span<const std::uint8_t> bytes;
};

enum class CursorShapeError { Empty, UnknownType, TooLarge, TooFewBytes };

// The fixed text of each error ("cursor shape is larger than 512 x 512 pixels").
std::string_view message(CursorShapeError error);

// Larger than any pointer a desktop draws, even magnified; a bound on what a shape may allocate.
inline constexpr int kMaxCursorShapeSide = 512;

// RGBA, 4 bytes a pixel, rows without padding.
struct CursorShapeImage {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

// Whether the shape can be decoded: sizes above 0 and at most kMaxCursorShapeSide each for the
// picture, a known type, and bytes for every row. Reads no byte and allocates nothing.
std::expected<void, CursorShapeError> checkCursorShape(const CursorShape& shape);

// The picture, after the check above.
std::expected<CursorShapeImage, CursorShapeError> decodeCursorShape(const CursorShape& shape);

}  // namespace lumaris::app
