#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace lumaris::app {

// Takes one decrypted Opus packet of a session's audio and returns at once; the bytes are valid
// only during the call. Compared by identity, so that only its owner can take it back.
using GsAudioPacketHandler = std::shared_ptr<const std::function<void(std::span<const std::uint8_t> packet)>>;

}  // namespace lumaris::app
