#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// a is newer than b in 32-bit wrap order: (a − b) mod 2³² lies in 1 .. 2³¹ − 1.
constexpr bool isNewerFrameIndex(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t difference = a - b;
    return difference != 0 && difference < 0x8000'0000u;
}

// The last frame index the decoder reported, accepting only newer ones.
class GsDecodedFrameTracker {
public:
    // True when `frameIndex` is the first or newer than the last accepted; it then becomes the
    // last. An index outside 0..0xFFFFFFFF is an argument error.
    std::expected<bool, GameStreamError> record(std::int64_t frameIndex);
    void reset() { last_.reset(); }

private:
    std::optional<std::uint32_t> last_;
};

// Received and decoded frames of one statistics window.
class GsFrameAccounting {
public:
    // A negative count is an argument error.
    std::expected<void, GameStreamError> recordReceived(std::int64_t count = 1);
    // Counts a decoded frame when the tracker accepts its index.
    std::expected<bool, GameStreamError> recordDecoded(std::int64_t frameIndex);
    void resetWindow() { received_ = decoded_ = 0; }
    void resetSession() {
        resetWindow();
        tracker_.reset();
    }

    std::int64_t receivedFrames() const { return received_; }
    std::int64_t decodedFrames() const { return decoded_; }

private:
    std::int64_t received_ = 0;
    std::int64_t decoded_ = 0;
    GsDecodedFrameTracker tracker_;
};

}  // namespace lumaris::app
