/*
 * Builds shared byte buffers and checks a video frame's size and recovery epoch before it goes on.
 */
#include "gamestream_backend_records.hpp"

namespace lumaris::service {

namespace {

constexpr std::uint32_t kMaxFrameWidth = 7680;
constexpr std::uint32_t kMaxFrameHeight = 4320;

}  // namespace

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    return adopt(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::adopt(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // Taken before `owner` is moved, since one call would leave the order of the two unspecified.
    // It points into the heap vector, which stays put when the pointer moves.
    const std::span<const std::uint8_t> view(*owner);
    return SharedBytes(std::move(owner), view);
}

std::expected<GameStreamVideoFrame, GameStreamBackendError> GameStreamVideoFrame::validate(GameStreamVideoFrame frame) {
    // The limits are per side: 7680 x 4320 passes, 4320 x 7680 is refused.
    if (frame.width < 1 || frame.width > kMaxFrameWidth || frame.height < 1 || frame.height > kMaxFrameHeight) {
        return std::unexpected(GameStreamBackendError::invalid_frame_dimensions(frame.width, frame.height));
    }
    if (frame.recovery_epoch && !frame.is_keyframe) {
        return std::unexpected(GameStreamBackendError::invalid_recovery_epoch(*frame.recovery_epoch));
    }
    return frame;
}

}  // namespace lumaris::service
