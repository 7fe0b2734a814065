#pragma once

#include <cstdint>
#include <optional>

#include "engine/value.hpp"
#include "gamestream_pixel_buffer_texture.hpp"

namespace lumaris::program {

// What the reply of one finished access unit reports.
struct GameStreamVideoTelemetry {
    // Uptime nanoseconds; decodeStartedAtNs is 0 when the unit never reached the decoder.
    struct Times {
        std::uint64_t acceptedAtNs = 0;
        std::uint64_t decodeStartedAtNs = 0;
        std::uint64_t finishedAtNs = 0;
    };
    struct Size {
        std::int64_t width = 0;
        std::int64_t height = 0;
    };

    std::int64_t frameIndex = 0;
    bool framePublished = false;
    std::int64_t encodedBytes = 0;
    std::int64_t decodedBytes = 0;
    Times times;
    GameStreamPixelBufferTexture::Pulls pulls;
    std::int64_t backpressureRejections = 0;
    std::int64_t lateOutputDrops = 0;
    std::int64_t framesRendered = 0;
    std::int64_t framesDecoded = 0;
    std::int64_t pendingInputUnits = 0;
    std::int64_t outstandingBytes = 0;
    bool requiresKeyframe = false;
    std::int64_t deviceRecoveries = 0;
    std::optional<Size> outputSize;  // only with an image
};

// The telemetry map with its keys in the order App reads them; times in whole microseconds.
engine::ValueMap telemetryMap(const GameStreamVideoTelemetry& telemetry);

}  // namespace lumaris::program
