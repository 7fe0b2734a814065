#pragma once

#include "screen_capturer.hpp"

namespace lumaris::native {

// Captures the main display through the platform's display images, at most 240 frames a second.
class CGCapturer final : public ScreenCapturer {
public:
    // The requested size is not used: frames have the display's own size.
    std::expected<void, CaptureError> start(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override;
    void stop() override;
    std::expected<std::optional<CapturedScreenFrame>, CaptureError> get_frame() override;
    bool is_capturing() const override { return capturing_; }

private:
    std::uint64_t frame_interval_ns_ = 0;
    std::uint64_t start_ns_ = 0;
    std::optional<std::uint64_t> last_frame_ns_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool capturing_ = false;
};

}  // namespace lumaris::native
