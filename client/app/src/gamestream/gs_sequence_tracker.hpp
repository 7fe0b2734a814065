#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

struct GsSequenceObservation {
    bool accepted = false;
    std::int64_t lostPackets = 0;

    bool operator==(const GsSequenceObservation&) const = default;
};

// Orders 16-bit sequence numbers that wrap: a sequence is newer than the last accepted one when
// it lies 1 .. 32767 ahead of it, and the packets skipped on the way count as lost. Duplicates
// and older sequences are not accepted.
class GsSequenceTracker {
public:
    static constexpr std::int64_t kModulus = 65'536;
    static constexpr std::int64_t kMask = kModulus - 1;
    static constexpr std::int64_t kHalfRange = kModulus / 2;

    // A sequence outside 0 .. 65535 is an argument error.
    std::expected<GsSequenceObservation, GameStreamError> observe(std::int64_t sequence);
    void reset() { last_.reset(); }

private:
    std::optional<std::int64_t> last_;
};

}  // namespace lumaris::app
