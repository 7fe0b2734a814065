#pragma once

#include <cstdint>

#include "display_list.hpp"

namespace lumaris::native::macos {

// The display whose content this one shows: follows what it mirrors, at most four steps, and
// stops at a display that mirrors nothing or itself.
std::uint32_t follow_mirroring(platform::DisplayList& displays, std::uint32_t display);

}  // namespace lumaris::native::macos
