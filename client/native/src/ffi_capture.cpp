/*
 * Exposes one process-wide screen capturer to C callers. Starting puts a running capturer into the
 * global slot, fetching copies its next frame into a C buffer, and stopping empties the slot; the
 * mutex guards each use of the slot.
 */
#include <memory>
#include <mutex>

#include "capture/cg_capturer.hpp"
#include "ffi_buffer.hpp"
#include "lumaris_native_capture.h"
#include "native_log.hpp"

namespace {

namespace log = lumaris::service::log;

constexpr char kTarget[] = "lumaris_native::ffi";
constexpr uint32_t kMaxDimension = 16384;
constexpr uint32_t kMaxFps = 1000;

std::mutex g_capturer_mutex;
std::unique_ptr<lumaris::native::ScreenCapturer> g_capturer;

}  // namespace

extern "C" int32_t lumaris_start_capture(uint32_t width, uint32_t height, uint32_t fps) {
    if (width == 0 || width > kMaxDimension || height == 0 || height > kMaxDimension || fps == 0 || fps > kMaxFps) {
        return -1;
    }
    // Started outside the lock and stored only on success, so a failed start leaves the current
    // capturer in place.
    auto capturer = std::make_unique<lumaris::native::CGCapturer>();
    if (const auto started = capturer->start(width, height, fps); !started) {
        log::error(kTarget, "Failed to start capture: {}", started.error().message());
        return -1;
    }
    std::lock_guard lock(g_capturer_mutex);
    g_capturer = std::move(capturer);  // a previous capturer is dropped without stopping it
    return 0;
}

extern "C" uint8_t* lumaris_get_frame(int32_t* out_length) {
    if (out_length == nullptr) return nullptr;
    std::lock_guard lock(g_capturer_mutex);
    // Begins as the not-initialised error, so an empty slot takes the same failure path as a
    // capturer that reports an error.
    std::expected<std::optional<lumaris::native::CapturedScreenFrame>, lumaris::native::CaptureError> frame =
        std::unexpected(lumaris::native::CaptureError::not_initialized());
    if (g_capturer) frame = g_capturer->get_frame();
    if (!frame) {
        log::error(kTarget, "Failed to get frame: {}", frame.error().message());
        *out_length = -1;
        return nullptr;
    }
    // Too early for a new frame is no failure: null with length 0, against -1 for an error.
    if (!frame->has_value()) {
        *out_length = 0;
        return nullptr;
    }
    // The frame's vector dies with this call, so the caller gets its own copy.
    return lumaris::native::copy_to_c_buffer((*frame)->data, out_length);
}

extern "C" void lumaris_stop_capture(void) {
    std::lock_guard lock(g_capturer_mutex);
    if (!g_capturer) return;
    g_capturer->stop();
    g_capturer.reset();
}
