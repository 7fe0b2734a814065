#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "engine/value.hpp"
#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// What the program's decoder reports of one decoded (or refused) frame.
struct GameStreamVideoTelemetry {
    std::int64_t frameIndex = 0;
    bool framePublished = false;
    std::int64_t decodedBytes = 0;
    std::int64_t inputCopyUs = 0;
    std::int64_t queueUs = 0;
    std::int64_t decodeUs = 0;
    std::int64_t nativeTotalUs = 0;
    std::int64_t completionDispatchUs = 0;
    // The time of the "submit" call, measured by App.
    std::int64_t channelRoundTripUs = 0;
    // Only when the texture was pulled again since the previous record.
    std::optional<std::int64_t> publishToTexturePullUs;
    std::int64_t texturePullCount = 0;
    // The highest count seen by the back-end.
    std::int64_t backpressureRejections = 0;
    std::int64_t lateOutputDrops = 0;
    std::int64_t framesRendered = 0;
    std::int64_t pendingInputUnits = 0;
    std::int64_t nativeOutstandingUnits = 0;
    bool gpuSurface = false;
    std::int64_t gpuSurfaceBytes = 0;
    bool cpuFallback = false;
    bool requiresKeyframe = false;
    std::int64_t deviceRecoveries = 0;

    bool operator==(const GameStreamVideoTelemetry&) const = default;
};

struct GameStreamVideoOutputSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const GameStreamVideoOutputSize&) const = default;
};

struct GameStreamVideoSubmitResult {
    GameStreamVideoTelemetry telemetry;
    // The decoded picture's size, when the decoder named one.
    std::optional<GameStreamVideoOutputSize> outputSize;
};

// Reads the decoder's telemetry replies strictly, in order, and keeps what later replies are
// checked against: the texture-pull counter never moves backwards, and the back-pressure count
// reported is the highest seen. Every malformed reply is a state error. UI loop.
class GameStreamVideoTelemetryParser {
public:
    std::expected<GameStreamVideoSubmitResult, GameStreamError> parse(
        const engine::Value& reply, std::int64_t channelRoundTripUs = 0,
        std::optional<std::int64_t> expectedFrameIndex = std::nullopt);

    // The record of a frame the decoder refused for back-pressure: it asks for a key frame, and
    // counts one more rejection than any seen before.
    GameStreamVideoSubmitResult backpressure(std::int64_t frameIndex, std::int64_t elapsedUs);

    const std::optional<GameStreamVideoTelemetry>& lastTelemetry() const { return last_; }

private:
    std::int64_t lastTexturePullCount_ = 0;
    std::int64_t highestBackpressure_ = 0;
    std::optional<GameStreamVideoTelemetry> last_;
};

}  // namespace lumaris::app
