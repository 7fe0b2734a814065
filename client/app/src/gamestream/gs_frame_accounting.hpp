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

}  // namespace lumaris::app
