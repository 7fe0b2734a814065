#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "capture_error.hpp"

namespace lumaris::native {

struct CapturedScreenFrame {
    std::vector<std::uint8_t> data;  // rows of `stride` bytes, 32 bits per pixel as the display gives them
    std::uint64_t timestamp_us = 0;  // since start
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
};

// Copies whole frames of a display when the caller asks for them; nothing runs in between.
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;

    virtual std::expected<void, CaptureError> start(std::uint32_t width, std::uint32_t height, std::uint32_t fps) = 0;
    virtual void stop() = 0;
    // No frame while the frame interval since the last one has not passed.
    virtual std::expected<std::optional<CapturedScreenFrame>, CaptureError> get_frame() = 0;
    virtual bool is_capturing() const = 0;
};

}  // namespace lumaris::native
