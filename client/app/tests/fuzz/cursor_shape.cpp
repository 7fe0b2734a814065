// Checks and decodes arbitrary cursor shapes: the check and the decoding agree, and a decoded
// picture never exceeds the largest shape, whatever sizes, pitch and bytes the host claims.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "session/cursor_shape.hpp"

using lumaris::app::CursorShape;
using lumaris::app::kMaxCursorShapeSide;

namespace {

std::uint8_t takeByte(std::span<const std::uint8_t>& input) {
    if (input.empty()) return 0;
    const std::uint8_t byte = input.front();
    input = input.subspan(1);
    return byte;
}

std::int32_t takeInt(std::span<const std::uint8_t>& input) {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= std::uint32_t{takeByte(input)} << shift;
    return std::bit_cast<std::int32_t>(value);
}

}  // namespace

// The input: the type as one byte, width, height and pitch as 32-bit little-endian integers, then
// the shape's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    CursorShape shape;
    shape.type = takeByte(input);
    shape.width = takeInt(input);
    shape.height = takeInt(input);
    shape.pitch = takeInt(input);
    shape.bytes = input;

    const bool usable = lumaris::app::checkCursorShape(shape).has_value();
    const auto image = lumaris::app::decodeCursorShape(shape);
    if (image.has_value() != usable) std::abort();
    if (!image) return 0;
    if (image->width != shape.width || image->width > kMaxCursorShapeSide || image->height <= 0 ||
        image->height > kMaxCursorShapeSide ||
        image->rgba.size() != std::size_t(image->width) * std::size_t(image->height) * 4) {
        std::abort();
    }
    return 0;
}
