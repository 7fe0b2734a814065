#include "cursor_overlay.hpp"

#include <algorithm>
#include <cmath>

namespace lumaris::platform {

void draw_cursor(DisplayImage& image, const CursorImage& cursor, const Rect& bounds) {
    if (image.bits_per_pixel != 32 || cursor.pixels.size() < std::size_t{cursor.width} * cursor.height) return;
    const auto left =
        static_cast<std::int64_t>(cursor.x) - cursor.hot_x - static_cast<std::int64_t>(std::lround(bounds.x));
    const auto top =
        static_cast<std::int64_t>(cursor.y) - cursor.hot_y - static_cast<std::int64_t>(std::lround(bounds.y));
    for (std::uint32_t row = 0; row < cursor.height; ++row) {
        const auto y = top + row;
        if (y < 0 || y >= image.height) continue;
        for (std::uint32_t column = 0; column < cursor.width; ++column) {
            const auto x = left + column;
            if (x < 0 || x >= image.width) continue;
            const auto offset = static_cast<std::size_t>(y) * image.bytes_per_row + static_cast<std::size_t>(x) * 4;
            if (offset + 4 > image.data.size()) continue;
            const auto pixel = cursor.pixels[std::size_t{row} * cursor.width + column];
            const auto alpha = pixel >> 24;
            if (alpha == 0) continue;
            auto* target = image.data.data() + offset;
            // Premultiplied "over": the cursor's colour plus what shows through it.
            for (int channel = 0; channel < 3; ++channel) {
                const auto source = (pixel >> (8 * channel)) & 0xff;
                const auto blended = source + (target[channel] * (255 - alpha) + 127) / 255;
                target[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(blended, 255));
            }
        }
    }
}

}  // namespace lumaris::platform
