/*
 * Measures how far a sequence lies ahead of the last accepted one, modulo 65536.
 */
#include "gamestream/gs_sequence_tracker.hpp"

namespace lumaris::app {

std::expected<GsSequenceObservation, GameStreamError> GsSequenceTracker::observe(std::int64_t sequence) {
    if (sequence < 0 || sequence > kMask) {
        return std::unexpected(GameStreamError::argument(
            QStringLiteral("sequence"), QStringLiteral("outside sequence range"), QString::number(sequence)));
    }
    if (!last_) {
        last_ = sequence;
        return GsSequenceObservation{true, 0};
    }
    // After 65534, sequence 1 gives -65533 & 65535 = 3: accepted, with 2 lost.
    const auto ahead = (sequence - *last_) & kMask;
    if (ahead == 0 || ahead >= kHalfRange) return GsSequenceObservation{false, 0};
    last_ = sequence;
    return GsSequenceObservation{true, ahead - 1};
}

}  // namespace lumaris::app
