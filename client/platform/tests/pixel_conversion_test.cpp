/*
 * Converts generated 32-bit images with PixelConverter and compares the resulting planes with
 * expected values. For plain colours, uniform builds the source, bt601 works out the expected
 * sample values independently of the converter, and expect_uniform_nv12 walks both planes with a
 * tolerance of 2. Where no simple formula gives the answer, a patterned image is converted in two
 * ways and the results are compared with each other. The remaining cases cover placement within
 * the frame, opacity, and input that must yield an empty result. Offsets into a plane go through
 * its own row stride, because a row may be longer than its pixels.
 */
#include "pixel_conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace lumaris::platform {
namespace {

// The fields stand in the order the bytes have in memory, so a braced colour reads blue first: {0,
// 0, 255} is red and {255, 0, 0} is blue.
struct Bgr {
    std::uint8_t b = 0;
    std::uint8_t g = 0;
    std::uint8_t r = 0;
};

// An image of one colour; the fourth byte of each pixel and the bytes past each row's pixels
// hold junk, which must not show.
DisplayImage uniform(std::uint32_t width, std::uint32_t height, Bgr colour, std::uint32_t padding = 0) {
    // A row takes width * 4 + padding bytes: 64 pixels with 36 bytes of padding make a stride of
    // 292.
    DisplayImage image{width, height, 32, width * 4 + padding, {}};
    // The junk goes everywhere first and the loop then overwrites three bytes of each pixel, which
    // leaves 0x5c in the fourth byte and in the padding. The product is taken in size_t so that it
    // cannot wrap at 32 bits.
    image.data.assign(std::size_t{image.bytes_per_row} * height, 0x5c);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* pixel = &image.data[std::size_t{y} * image.bytes_per_row + x * 4];
            pixel[0] = colour.b;
            pixel[1] = colour.g;
            pixel[2] = colour.r;
        }
    }
    return image;
}

// Signed integers rather than bytes, so an expected value can be subtracted from a sample and the
// difference may be negative.
struct Yuv {
    int y;
    int cb;
    int cr;
};

// BT.601, from the standard's coefficients.
Yuv bt601(Bgr c, bool full_range) {
    // The luma weights add up to 1 and each row of chroma weights adds up to 0. Any grey therefore
    // keeps its own level as luma and has no chroma: {64, 64, 64} gives y = 64 and cb = cr = 0,
    // stored as 128 once the offset is added.
    const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    const double cb = -0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
    const double cr = 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
    if (full_range) {
        // The clamp matters for saturated colours. Pure blue has cb = 0.5 * 255 = 127.5, and 128 +
        // 127.5 rounds to 256, one more than a byte holds; pure red does the same to cr.
        return {int(std::lround(y)), std::clamp(int(std::lround(128 + cb)), 0, 255),
                std::clamp(int(std::lround(128 + cr)), 0, 255)};
    }
    // Luma is squeezed into 16..235 and chroma into 16..240, so no clamp is needed: white gives 16
    // + 219 = 235, and the cb of pure blue gives 128 + 127.5 * 224 / 255 = 240.
    return {int(std::lround(16 + y * 219 / 255)), int(std::lround(128 + cb * 224 / 255)),
            int(std::lround(128 + cr * 224 / 255))};
}

// Every luma sample and every chroma pair of the converted NV12 buffer, within 2 of the values
// expected.
void expect_uniform_nv12(const PixelBuffer& buffer, Yuv expected) {
    // A failed ASSERT leaves only this helper, not the test that called it. It stands first
    // because the next lines index both planes.
    ASSERT_EQ(buffer.planes.size(), 2u);
    const auto& luma = buffer.planes[0];
    const auto& chroma = buffer.planes[1];
    // Only the largest deviation of each plane is kept, so a wrong colour is reported once instead
    // of once per pixel.
    int worst_y = 0;
    int worst_c = 0;
    for (std::uint32_t y = 0; y < luma.height; ++y) {
        for (std::uint32_t x = 0; x < luma.width; ++x) {
            worst_y = std::max(worst_y, std::abs(luma.bytes[y * luma.bytes_per_row + x] - expected.y));
        }
    }
    for (std::uint32_t y = 0; y < chroma.height; ++y) {
        for (std::uint32_t x = 0; x < chroma.width; ++x) {
            // The width of the chroma plane counts pairs, not bytes, hence x * 2. Cb comes first
            // in a pair and Cr second.
            const auto* pair = &chroma.bytes[y * chroma.bytes_per_row + x * 2];
            worst_c = std::max({worst_c, std::abs(pair[0] - expected.cb), std::abs(pair[1] - expected.cr)});
        }
    }
    EXPECT_LE(worst_y, 2) << "luma " << expected.y;
    EXPECT_LE(worst_c, 2) << "chroma " << expected.cb << "/" << expected.cr;
}

TEST(PixelConverter, ColoursBecomeBt601InTheRangeAsked) {
    // Red and blue push one chroma component to its limit, the greys must stay neutral, and orange
    // mixes three different channel values, so swapped channels would show.
    const std::pair<const char*, Bgr> colours[] = {
        {"white", {255, 255, 255}}, {"black", {0, 0, 0}},   {"red", {0, 0, 255}},
        {"blue", {255, 0, 0}},      {"grey", {64, 64, 64}}, {"orange", {20, 140, 250}},
    };
    // The same converter serves both ranges of each colour in turn, so the expected values also
    // depend on it following the change of range.
    PixelConverter converter;
    for (const auto& [name, colour] : colours) {
        for (const auto format : {kPixelFormatNV12FullRange, kPixelFormatNV12VideoRange}) {
            SCOPED_TRACE(::testing::Message() << name << (format == kPixelFormatNV12FullRange ? " full" : " video"));
            const auto converted = converter.convert(uniform(48, 32, colour), 48, 32, format);
            ASSERT_TRUE(converted.has_value());
            EXPECT_EQ(converted->pixel_format, format);
            expect_uniform_nv12(*converted, bt601(colour, format == kPixelFormatNV12FullRange));
        }
    }
}

TEST(PixelConverter, SizesStridesAndOddEdges) {
    // The padding is in bytes at the end of each source row; the last two fields are the size
    // asked of the converter.
    struct Case {
        const char* name;
        std::uint32_t source_width;
        std::uint32_t source_height;
        std::uint32_t padding;
        std::uint32_t width;
        std::uint32_t height;
    };
    // 40 x 30 into 100 x 60 changes the shape as well as the size. The frame must still be the
    // plain colour throughout, so without the fitting argument the picture is stretched and no
    // bars appear.
    const Case cases[] = {
        {"same size", 64, 32, 0, 64, 32},  {"scaled down", 1920, 1080, 0, 1280, 720},
        {"scaled up", 40, 30, 0, 100, 60}, {"rows with padding", 64, 32, 36, 64, 32},
        {"odd size", 66, 34, 0, 33, 17},
    };
    const Bgr colour{30, 200, 90};
    PixelConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = uniform(c.source_width, c.source_height, colour, c.padding);
        const auto converted = converter.convert(image, c.width, c.height, kPixelFormatNV12FullRange);
        ASSERT_TRUE(converted.has_value());
        EXPECT_EQ(converted->width, c.width);
        EXPECT_EQ(converted->height, c.height);
        ASSERT_EQ(converted->planes.size(), 2u);
        EXPECT_EQ(converted->planes[0].width, c.width);
        // Chroma is halved rounding up, so that an odd last column or row still has a sample: 33 x
        // 17 luma goes with 17 x 9 chroma pairs.
        EXPECT_EQ(converted->planes[1].width, (c.width + 1) / 2);
        EXPECT_EQ(converted->planes[1].height, (c.height + 1) / 2);
        // A lower bound only, since the converter may make rows longer than their pixels. Each
        // pair takes two bytes.
        EXPECT_GE(converted->planes[1].bytes_per_row, converted->planes[1].width * 2);
        expect_uniform_nv12(*converted, bt601(colour, true));
    }
}

// Halves of a picture stay where they were when it is scaled.
TEST(PixelConverter, ScalingKeepsThePictureInPlace) {
    auto image = uniform(64, 32, {0, 0, 0});
    // Byte 32 * 4 of a row is where pixel 32 begins, and the 128 bytes filled from there are the
    // right half. The picture is now black on the left and white on the right.
    for (std::uint32_t y = 0; y < 32; ++y) std::fill_n(&image.data[y * image.bytes_per_row + 32 * 4], 32 * 4, 0xff);
    // The converter is a temporary that is gone after this statement, while the buffer it returned
    // is read below.
    const auto scaled = PixelConverter().convert(image, 32, 16, kPixelFormatNV12FullRange);
    ASSERT_TRUE(scaled.has_value());
    const auto& luma = scaled->planes[0];
    for (std::uint32_t y = 0; y < 16; ++y) {
        // The edge between the halves falls at column 16 of the 32. Columns 2 and 29 lie well away
        // from it, so whatever blending the scaler does at the edge does not reach the check.
        EXPECT_LE(luma.bytes[y * luma.bytes_per_row + 2], 2) << y;
        EXPECT_GE(luma.bytes[y * luma.bytes_per_row + 29], 253) << y;
    }
}

TEST(PixelConverter, BgraComesOutOpaqueWithItsColours) {
    // The source carries 0x5c in its fourth bytes, so the 255 expected below has to be written by
    // the converter and cannot be copied.
    const auto converted = PixelConverter().convert(uniform(20, 10, {10, 20, 30}), 20, 10, kPixelFormatBGRA);
    ASSERT_TRUE(converted.has_value());
    ASSERT_EQ(converted->planes.size(), 1u);
    const auto& plane = converted->planes[0];
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            const auto* pixel = &plane.bytes[y * plane.bytes_per_row + x * 4];
            // Comparing four bytes as vectors makes a failure print the whole pixel. ASSERT stops
            // at the first wrong one.
            ASSERT_EQ(std::vector<std::uint8_t>(pixel, pixel + 4), (std::vector<std::uint8_t>{10, 20, 30, 255}))
                << x << "," << y;
        }
    }
}

// A picture of another shape than its frame keeps its own, centred between black bars: the
// first and last picture columns and rows lie where the scale puts them.
TEST(PixelConverter, APictureOfAnotherShapeIsFittedBetweenBlackBars) {
    // The source size and output format of one case, followed by the rectangle of the output in
    // which the picture is expected.
    struct Case {
        const char* name;
        std::uint32_t source_width;
        std::uint32_t source_height;
        std::uint32_t format;
        // The picture's place in the 64 x 36 frame.
        std::uint32_t left;
        std::uint32_t top;
        std::uint32_t width;
        std::uint32_t height;
    };
    // 48 x 54 is scaled by 36 / 54 to 32 x 36, which leaves 32 columns, 16 on each side. 128 x 36
    // is halved to 64 x 18, and of the 18 spare rows 8 are expected above the picture and 10
    // below. 128 x 72 halves to exactly 64 x 36 and has no bars.
    const Case cases[] = {
        {"tall, video range", 48, 54, kPixelFormatNV12VideoRange, 16, 0, 32, 36},
        {"wide, BGRA", 128, 36, kPixelFormatBGRA, 0, 8, 64, 18},
        {"the frame's own shape", 128, 72, kPixelFormatNV12FullRange, 0, 0, 64, 36},
    };
    const Bgr white{255, 255, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto converted =
            PixelConverter().convert(uniform(c.source_width, c.source_height, white), 64, 36, c.format, true);
        ASSERT_TRUE(converted.has_value());
        const auto& plane = converted->planes[0];
        const bool bgra = c.format == kPixelFormatBGRA;
        // Black is 16 in video-range luma and 0 in full range; for BGRA the byte compared is the
        // blue channel, also 0.
        const int black = c.format == kPixelFormatNV12VideoRange ? 16 : 0;
        for (std::uint32_t y = 0; y < 36; ++y) {
            for (std::uint32_t x = 0; x < 64; ++x) {
                // Plane 0 holds four bytes per pixel in BGRA and one luma byte per pixel in NV12.
                // The chroma of the bars is not looked at here.
                const auto* pixel = &plane.bytes[y * plane.bytes_per_row + x * (bgra ? 4 : 1)];
                const bool inside = x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
                if (inside) {
                    // White is 235 in video range and 255 in the other two formats, so 230 serves
                    // as a common floor that leaves some room for scaling. The bars have to match
                    // exactly, which pins down the edges of the picture.
                    ASSERT_GE(pixel[0], 230) << x << "," << y;
                } else {
                    ASSERT_EQ(pixel[0], black) << x << "," << y;
                }
                if (bgra) {
                    // Opacity is required of the bars as well as of the picture.
                    ASSERT_EQ(pixel[3], 255) << x << "," << y;
                }
            }
        }
    }
}

// One converter meets shapes in turn, as a stream whose size or range changes does: each
// conversion is what a converter new to that shape gives.
TEST(PixelConverter, ShapesInTurnConvertAsOnTheirOwn) {
    struct Shape {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t format;
    };
    // Neighbouring entries change size and range together, range alone, size alone, and finally
    // size and layout. The fourth repeats the first, so a converter that kept something from the
    // shapes between would give different bytes.
    const Shape shapes[] = {{32, 16, kPixelFormatNV12FullRange},
                            {64, 32, kPixelFormatNV12VideoRange},
                            {64, 32, kPixelFormatNV12FullRange},
                            {32, 16, kPixelFormatNV12FullRange},
                            {64, 32, kPixelFormatBGRA}};
    auto image = uniform(64, 32, {200, 50, 10});
    // A step of 7 shares no factor with the 4 bytes of a pixel, so the changed bytes fall on each
    // channel in turn. The image is no longer uniform, and wrong scaling or a stale setting alters
    // the output.
    for (std::size_t i = 0; i < image.data.size(); i += 7) image.data[i] = static_cast<std::uint8_t>(i);
    PixelConverter shared;
    for (const Shape& shape : shapes) {
        const auto converted = shared.convert(image, shape.width, shape.height, shape.format);
        // A new converter for each shape gives the reference, as it has no earlier conversion to
        // remember.
        const auto alone = PixelConverter().convert(image, shape.width, shape.height, shape.format);
        ASSERT_TRUE(converted && alone);
        ASSERT_EQ(converted->planes.size(), alone->planes.size());
        for (std::size_t p = 0; p < alone->planes.size(); ++p) {
            // Whole byte vectors are compared without tolerance, including whatever lies between
            // the end of the pixels and the stride.
            EXPECT_EQ(converted->planes[p].bytes, alone->planes[p].bytes) << shape.width << " " << shape.format;
        }
    }
}

TEST(PixelConverter, RefusesImagesItCannotRead) {
    // Each bad image is a copy of this one with a single thing altered, so a refusal can be put
    // down to that change.
    const auto good = uniform(8, 8, {1, 2, 3});
    auto deep24 = good;
    deep24.bits_per_pixel = 24;
    auto truncated = good;
    // The full image is 8 rows of 32 bytes, 256 in all; one byte less cuts into the last pixel.
    truncated.data.resize(truncated.data.size() - 1);
    auto short_rows = good;
    // Eight pixels need 32 bytes. The data still has its 256 bytes, more than the 8 * 28 now
    // declared, so the short stride itself has to be the reason for refusing.
    short_rows.bytes_per_row = 28;
    // An empty optional is the refusal. The last two cases pass the good image and ask for an
    // output that cannot be made.
    const std::pair<const char*, std::optional<PixelBuffer>> cases[] = {
        {"24 bits", PixelConverter().convert(deep24, 8, 8, kPixelFormatNV12FullRange)},
        {"truncated", PixelConverter().convert(truncated, 8, 8, kPixelFormatNV12FullRange)},
        {"rows shorter than the pixels", PixelConverter().convert(short_rows, 8, 8, kPixelFormatNV12FullRange)},
        {"unknown format", PixelConverter().convert(good, 8, 8, four_char_code("yuvs"))},
        {"no width", PixelConverter().convert(good, 0, 8, kPixelFormatNV12FullRange)},
    };
    for (const auto& [name, converted] : cases) EXPECT_FALSE(converted.has_value()) << name;
}

// Into planes of the caller's, as the encoder fills its pictures: NV12 is split into I420
// without a change of value, and BGRX becomes the I420 that it becomes as NV12.
TEST(PixelConverter, FillsPlanesOfTheCallersBetweenLayouts) {
    // Both sides are even, so the chroma planes are exactly 17 x 9 and plain halving loses
    // nothing.
    constexpr std::uint32_t kWidth = 34;
    constexpr std::uint32_t kHeight = 18;
    auto image = uniform(kWidth, kHeight, {0, 0, 0});
    // i * 13 alone would repeat every 256 bytes once cut to a byte; i / 97 shifts the pattern as
    // it goes on, so neighbouring rows and pixels differ and a misplaced row shows up.
    for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<std::uint8_t>(i * 13 + i / 97);
    PixelConverter converter;
    const auto nv12 = converter.convert(image, kWidth, kHeight, kPixelFormatNV12VideoRange);
    ASSERT_TRUE(nv12.has_value());

    // Wider than the 34 luma and 17 chroma samples of a row, so a converter that ignored the
    // stride would put rows in the wrong place.
    constexpr int kStride = 48;
    // Each chroma plane has 48 * 18 / 2 = 432 bytes, which is 9 rows at the full stride.
    std::vector<std::uint8_t> y(kStride * kHeight), u(kStride * kHeight / 2), v(kStride * kHeight / 2);
    // The planes only point into the vectors, which must therefore stay alive and keep their size
    // while the description is in use.
    const PixelPlanes<std::uint8_t> i420{.layout = PixelLayout::I420,
                                         .width = kWidth,
                                         .height = kHeight,
                                         .rows = {y.data(), u.data(), v.data()},
                                         .strides = {kStride, kStride, kStride}};
    const auto& luma = nv12->planes[0];
    const auto& chroma = nv12->planes[1];
    // The converter's own NV12 output becomes the source here, with its strides taken from the
    // buffer because they need not equal the width.
    const PixelPlanes<const std::uint8_t> from_nv12{.layout = PixelLayout::Nv12,
                                                    .width = kWidth,
                                                    .height = kHeight,
                                                    .rows = {luma.bytes.data(), chroma.bytes.data()},
                                                    .strides = {int(luma.bytes_per_row), int(chroma.bytes_per_row)}};
    ASSERT_TRUE(converter.convert(from_nv12, i420, false));
    for (std::uint32_t row = 0; row < kHeight; ++row) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            // Exact equality, because source and target have the same size and differ only in how
            // the samples are laid out.
            ASSERT_EQ(y[row * kStride + x], luma.bytes[row * luma.bytes_per_row + x]) << x << "," << row;
        }
    }
    for (std::uint32_t row = 0; row < chroma.height; ++row) {
        for (std::uint32_t x = 0; x < chroma.width; ++x) {
            // One interleaved chroma row feeds two planes: even bytes go to u and odd bytes to v.
            ASSERT_EQ(u[row * kStride + x], chroma.bytes[row * chroma.bytes_per_row + 2 * x]) << x << "," << row;
            ASSERT_EQ(v[row * kStride + x], chroma.bytes[row * chroma.bytes_per_row + 2 * x + 1]) << x << "," << row;
        }
    }

    std::vector<std::uint8_t> y2(y.size()), u2(u.size()), v2(v.size());
    // The same picture again, this time straight from its original pixels, to be compared with the
    // planes that came by way of NV12.
    const PixelPlanes<const std::uint8_t> from_bgrx{.layout = PixelLayout::Bgrx,
                                                    .width = kWidth,
                                                    .height = kHeight,
                                                    .rows = {image.data.data()},
                                                    .strides = {int(image.bytes_per_row)}};
    ASSERT_TRUE(converter.convert(from_bgrx,
                                  {.layout = PixelLayout::I420,
                                   .width = kWidth,
                                   .height = kHeight,
                                   .rows = {y2.data(), u2.data(), v2.data()},
                                   .strides = {kStride, kStride, kStride}},
                                  false));
    // Within each plane's pixels (the scaler may write past them, up to the stride).
    const auto largest_difference = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                       std::uint32_t width, std::uint32_t rows) {
        int largest = 0;
        for (std::uint32_t row = 0; row < rows; ++row) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // The bytes are promoted to int before the subtraction, so a difference below zero
                // does not wrap.
                largest = std::max(largest, std::abs(a[row * kStride + x] - b[row * kStride + x]));
            }
        }
        return largest;
    };
    // The scaler's I420 and NV12 writers round apart by one at most.
    EXPECT_LE(largest_difference(y2, y, kWidth, kHeight), 1);
    // The chroma planes have half the width and height, 17 x 9, but were given the same stride of
    // 48 as luma.
    EXPECT_LE(largest_difference(u2, u, kWidth / 2, kHeight / 2), 1);
    EXPECT_LE(largest_difference(v2, v, kWidth / 2, kHeight / 2), 1);
}

}  // namespace
}  // namespace lumaris::platform
