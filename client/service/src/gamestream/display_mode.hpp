/*
 * A plain value for one display mode, zero and not current by default, compared field by field.
 */
#pragma once

#include <cstdint>

namespace lumaris::service {

struct GameStreamDisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_rate = 0;
    bool current = false;
    friend bool operator==(const GameStreamDisplayMode&, const GameStreamDisplayMode&) = default;
};

}  // namespace lumaris::service
