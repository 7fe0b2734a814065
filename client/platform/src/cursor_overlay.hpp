#pragma once

#include "display_list.hpp"

namespace lumaris::platform {

// Blends the pointer over a 32-bit display image (blue first) that shows the area `bounds` of
// the global display space, one image pixel per point; parts outside the image are left out.
// Images of another depth are left alone.
void draw_cursor(DisplayImage& image, const CursorImage& cursor, const Rect& bounds);

}  // namespace lumaris::platform
