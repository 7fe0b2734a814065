#include "gamestream/gs_frame_accounting.hpp"

namespace lumaris::app {

std::expected<bool, GameStreamError> GsDecodedFrameTracker::record(std::int64_t frameIndex) {
    if (frameIndex < 0 || frameIndex > 0xFFFF'FFFF) {
        return std::unexpected(GameStreamError::argument(
            QStringLiteral("frameIndex"), QStringLiteral("must fit in 32 bits"), QString::number(frameIndex)));
    }
    const auto index = static_cast<std::uint32_t>(frameIndex);
    if (last_ && !isNewerFrameIndex(index, *last_)) return false;
    last_ = index;
    return true;
}

std::expected<void, GameStreamError> GsFrameAccounting::recordReceived(std::int64_t count) {
    if (count < 0) {
        return std::unexpected(GameStreamError::argument(
            QStringLiteral("count"), QStringLiteral("must not be negative"), QString::number(count)));
    }
    received_ += count;
    return {};
}

std::expected<bool, GameStreamError> GsFrameAccounting::recordDecoded(std::int64_t frameIndex) {
    const auto accepted = tracker_.record(frameIndex);
    if (accepted && *accepted) ++decoded_;
    return accepted;
}

}  // namespace lumaris::app
