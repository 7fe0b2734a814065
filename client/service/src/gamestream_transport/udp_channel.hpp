#pragma once

#include <cstdint>

namespace lumaris::service {

// 0 is never issued.
using GameStreamSessionId = std::uint32_t;

enum class GameStreamUdpChannel : std::uint8_t { Video = 0, Audio = 1, Control = 2 };

// What binding a session's channel to a source changed.
enum class GameStreamUdpPeerBinding { NewlyBound, Unchanged, Rebound };

}  // namespace lumaris::service
