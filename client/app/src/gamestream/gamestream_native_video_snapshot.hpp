#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/value.hpp"
#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// The program's native receiver status as it arrives with progress events; every counter only
// grows over a receiver's life.
class GameStreamNativeVideoSnapshot {
public:
    static constexpr std::array<std::string_view, 9> kCounterNames{
        "packetsReceived", "packetsLost",   "incompleteFrames", "fecRecovered", "datagramsSeen",
        "decryptFailures", "droppedFrames", "framesReceived",   "idrSerial"};
    using Counters = std::array<std::int64_t, kCounterNames.size()>;

    static std::expected<GameStreamNativeVideoSnapshot, GameStreamError> parse(const engine::Value& value);

    // Each counter's increase since `previous` (0 without one); a counter that went back is a
    // format error.
    std::expected<Counters, GameStreamError> deltaFrom(
        const std::optional<GameStreamNativeVideoSnapshot>& previous) const;

    std::int64_t counter(std::string_view name) const;
    const Counters& counters() const { return counters_; }
    // −1: none yet.
    std::int64_t lastFrameIndex() const { return lastFrameIndex_; }
    std::int64_t lastKeyframeIndex() const { return lastKeyframeIndex_; }
    bool stopped() const { return stopped_; }
    const std::optional<QString>& error() const { return error_; }

private:
    GameStreamNativeVideoSnapshot() = default;

    Counters counters_{};
    std::int64_t lastFrameIndex_ = -1;
    std::int64_t lastKeyframeIndex_ = -1;
    bool stopped_ = false;
    std::optional<QString> error_;
};

}  // namespace lumaris::app
