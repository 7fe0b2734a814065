#pragma once

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <vector>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

struct GameStreamAudioSubmitResult {
    // The player discarded queued audio to make room for this packet.
    bool droppedOlderPacket = false;
};

// Where the audio adapter hands decrypted Opus packets, one at a time. UI loop.
class GameStreamAudioBackend {
public:
    static constexpr std::size_t kMaxPacketBytes = 16'384;

    virtual ~GameStreamAudioBackend() = default;

    virtual QCoro::Task<std::expected<void, GameStreamError>> initialize() = 0;
    virtual QCoro::Task<std::expected<GameStreamAudioSubmitResult, GameStreamError>> submit(
        std::vector<std::uint8_t> packet) = 0;
    virtual QCoro::Task<std::expected<void, GameStreamError>> dispose() = 0;
};

}  // namespace lumaris::app
