#pragma once

#include <QString>

namespace lumaris::app::testing {

// A "display_modes" message as large as the viewer reads (64 KiB), with as many distinct modes as
// fit: widths from `firstWidth` up, in that order or `reversed`; `count` tells how many.
QString displayModesOfTheLargestMessage(int firstWidth = 800, bool reversed = false, int* count = nullptr);

}  // namespace lumaris::app::testing
