#pragma once

#include <cstdint>
#include <optional>

#include "display_list.hpp"
#include "media_sample.hpp"

namespace lumaris::platform {

// Scales a 32-bit display image (blue first) to `width` x `height` (nearest pixel) in the pixel
// format: NV12 in full or video range (BT.601) or BGRA. None for an image of another depth, a
// truncated image or an unknown format.
std::optional<PixelBuffer> convert_display_image(const DisplayImage& image, std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t pixel_format);

}  // namespace lumaris::platform
