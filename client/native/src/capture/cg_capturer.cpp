/*
 * Captures the main display on demand: start() checks the permission and fixes the frame interval,
 * and each get_frame() then either asks for a new image or reports that it is too early. An image
 * is checked for layout and length before its bytes are moved into the frame. Nothing here locks,
 * so callers must serialise the calls.
 */
#include "cg_capturer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "macos/platform_access.hpp"
#include "native_log.hpp"

namespace lumaris::native {
namespace {

constexpr char kTarget[] = "lumaris_native::capture";
constexpr std::uint32_t kMaxFramesPerSecond = 240;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint32_t kBitsPerPixel = 32;

}  // namespace

std::expected<void, CaptureError> CGCapturer::start(std::uint32_t, std::uint32_t, std::uint32_t fps) {
    const auto platform = macos::current_platform();
    // Checked before any member changes, so a refused start leaves the earlier state as it was.
    if (!platform->permissions->screen_capture_preflight()) return std::unexpected(CaptureError::permission_denied());
    const auto size = platform->displays->pixel_size(platform->displays->main_display());
    width_ = size.width;
    height_ = size.height;
    capturing_ = true;
    start_ns_ = platform->clock->now_ns();
    last_frame_ns_.reset();
    // The clamp also keeps 0 out of the division: 60 gives 16666666 ns, while 1000 counts as 240
    // and gives 4166666 ns.
    frame_interval_ns_ = kNsPerSecond / std::clamp(fps, 1u, kMaxFramesPerSecond);
    service::log::info(kTarget, "Core Graphics capture started: {}x{}", width_, height_);
    return {};
}

void CGCapturer::stop() {
    capturing_ = false;
    last_frame_ns_.reset();
    service::log::info(kTarget, "Core Graphics capture stopped");
}

std::expected<std::optional<CapturedScreenFrame>, CaptureError> CGCapturer::get_frame() {
    if (!capturing_) return std::unexpected(CaptureError::not_initialized());
    const auto platform = macos::current_platform();
    const auto now = platform->clock->now_ns();
    // An empty last time lets the first frame after a start through at once.
    if (last_frame_ns_ && now - *last_frame_ns_ < frame_interval_ns_) return std::nullopt;

    auto image = platform->displays->create_image(platform->displays->main_display());
    if (!image) return std::unexpected(CaptureError::capture_failed("Failed to capture display image"));
    // Widened to 64 bits so that four times a large width cannot wrap. Rows may be longer than
    // their pixels: a width of 1920 needs at least 7680 bytes.
    if (image->bits_per_pixel != kBitsPerPixel || image->bytes_per_row < std::uint64_t{4} * image->width) {
        return std::unexpected(
            CaptureError::capture_failed(fmt::format("Unsupported Core Graphics pixel layout: {} bits/pixel, stride {}",
                                                     image->bits_per_pixel, image->bytes_per_row)));
    }
    const auto expected_bytes = std::uint64_t{image->bytes_per_row} * image->height;
    if (image->data.size() < expected_bytes) {
        return std::unexpected(CaptureError::capture_failed(fmt::format(
            "Truncated Core Graphics frame: expected at least {} bytes, got {}", expected_bytes, image->data.size())));
    }
    // Set only once the image has passed every check, so a failed capture can be retried without
    // waiting for the interval.
    last_frame_ns_ = now;
    return CapturedScreenFrame{std::move(image->data), (now - start_ns_) / 1000, image->width, image->height,
                               image->bytes_per_row};
}

}  // namespace lumaris::native
