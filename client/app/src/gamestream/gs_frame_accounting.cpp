/*
 * Keeps the newest decoded frame index in wrap order: after 4294967295, index 0 is accepted, while
 * a repeated index answers false and changes nothing.
 */
#include "gamestream/gs_frame_accounting.hpp"

namespace lumaris::app {

std::expected<bool, GameStreamError> GsDecodedFrameTracker::record(std::int64_t frameIndex) {
    if (frameIndex < 0 || frameIndex > 0xFFFF'FFFF) {
        return std::unexpected(GameStreamError::argument(
            QStringLiteral("frameIndex"), QStringLiteral("must fit in 32 bits"), QString::number(frameIndex)));
    }
    // Lossless only because of the range check above.
    const auto index = static_cast<std::uint32_t>(frameIndex);
    if (last_ && !isNewerFrameIndex(index, *last_)) return false;
    last_ = index;
    return true;
}

}  // namespace lumaris::app
