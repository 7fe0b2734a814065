#pragma once

#include <cstdint>

namespace lumaris::service {

// Identifies one launched GameStream session; 0 is never issued.
using GameStreamSessionId = std::uint32_t;

}  // namespace lumaris::service
