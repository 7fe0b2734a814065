#include "cursor_overlay.hpp"

#include <gtest/gtest.h>

namespace lumaris::platform {
namespace {

// A 4 x 3 grey image (0x40 in every byte) of the area at (100, 50).
DisplayImage grey_image() {
    return DisplayImage{4, 3, 32, 16, std::vector<std::uint8_t>(48, 0x40)};
}

const Rect kBounds{100, 50, 4, 3};

std::array<std::uint8_t, 4> pixel(const DisplayImage& image, std::uint32_t x, std::uint32_t y) {
    const auto* at = image.data.data() + y * image.bytes_per_row + x * 4;
    return {at[0], at[1], at[2], at[3]};
}

TEST(CursorOverlay, BlendsPremultipliedPixelsAtTheHotSpot) {
    struct Case {
        const char* name;
        std::uint32_t cursor_pixel;
        std::array<std::uint8_t, 4> expected;  // blue, green, red, and the untouched fourth byte
    };
    const Case cases[] = {
        {"opaque red", 0xffff0000, {0x00, 0x00, 0xff, 0x40}},
        {"transparent", 0x00000000, {0x40, 0x40, 0x40, 0x40}},
        {"half-covering white", 0x80808080, {0xa0, 0xa0, 0xa0, 0x40}},
        {"colour beyond its alpha is clamped", 0x10ffffff, {0xff, 0xff, 0xff, 0x40}},
    };
    for (const auto& c : cases) {
        auto image = grey_image();
        // A one-pixel pointer whose hot spot is at global (102, 51).
        draw_cursor(image, {.x = 102, .y = 51, .width = 1, .height = 1, .pixels = {c.cursor_pixel}}, kBounds);
        EXPECT_EQ(pixel(image, 2, 1), c.expected) << c.name;
        EXPECT_EQ(pixel(image, 1, 1), (std::array<std::uint8_t, 4>{0x40, 0x40, 0x40, 0x40})) << c.name;
    }
}

TEST(CursorOverlay, ThePartOutsideTheImageIsLeftOut) {
    auto image = grey_image();
    // 3 x 3 opaque white, hot spot in its middle, over the top-left corner of the image.
    const CursorImage cursor{.x = 100,
                             .y = 50,
                             .width = 3,
                             .height = 3,
                             .hot_x = 1,
                             .hot_y = 1,
                             .pixels = std::vector<std::uint32_t>(9, 0xffffffff)};
    draw_cursor(image, cursor, kBounds);
    EXPECT_EQ(pixel(image, 0, 0)[0], 0xff);
    EXPECT_EQ(pixel(image, 1, 1)[0], 0xff);
    EXPECT_EQ(pixel(image, 2, 0)[0], 0x40);
    EXPECT_EQ(pixel(image, 0, 2)[0], 0x40);

    auto other_depth = grey_image();
    other_depth.bits_per_pixel = 24;
    draw_cursor(other_depth, cursor, kBounds);
    EXPECT_EQ(other_depth.data, grey_image().data);
}

}  // namespace
}  // namespace lumaris::platform
