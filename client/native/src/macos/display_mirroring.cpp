/*
 * Follows a display to the one it mirrors until a display mirrors nothing or itself, with a cap on
 * lookups so that a cycle ends.
 */
#include "display_mirroring.hpp"

namespace lumaris::native::macos {
namespace {

constexpr int kMirrorLookups = 4;

}  // namespace

std::uint32_t follow_mirroring(platform::DisplayList& displays, std::uint32_t display) {
    for (int lookup = 0; lookup < kMirrorLookups; ++lookup) {
        const auto mirrored = displays.mirrors(display);
        if (mirrored == 0 || mirrored == display) break;
        display = mirrored;
    }
    return display;
}

}  // namespace lumaris::native::macos
