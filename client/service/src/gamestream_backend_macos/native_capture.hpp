#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "async/bounded_queue.hpp"
#include "async/watch_channel.hpp"
#include "gamestream_backend.hpp"
#include "gamestream_backend_macos/lumaris_gs_capture.h"

// The macOS backend's side of one capture bridge: the context its callbacks reach, the handle
// that owns a bridge, and the translation of bridge codes into backend errors.
namespace lumaris::service::macos_backend {

inline constexpr std::size_t kVideoQueueCapacity = 2;
inline constexpr std::size_t kAudioQueueCapacity = 4;

// The latest state report of a native capture.
struct NativeStatus {
    std::int32_t state = LUMARIS_GS_CAPTURE_IDLE;
    std::int32_t code = 0;
    std::string message;
};

// What the bridge's callbacks feed: the lease's frame queues and status watch. Shared by every
// native capture a lease runs in turn; its address is the callbacks' context.
struct CallbackContext {
    CallbackContext(QueueSender<GameStreamVideoFrame> video, QueueSender<GameStreamAudioFrame> audio)
        : video(std::move(video)), audio(std::move(audio)) {}

    QueueSender<GameStreamVideoFrame> video;
    QueueSender<GameStreamAudioFrame> audio;
    WatchSender<NativeStatus> status{NativeStatus{LUMARIS_GS_CAPTURE_IDLE, 0, "capture created"}};
    std::atomic<LumarisGsCapture*> native{nullptr};   // the capture that calls back now
    std::atomic<std::uint64_t> outstanding_epoch{0};  // the highest recovery epoch not yet delivered
    std::atomic<bool> keyframe_needed{false};         // delta frames are dropped until a keyframe
};

// The bridge callbacks. They run on the bridge's queues and never block.
extern "C" void LumarisGsBackendFrameCallback(void* context, const LumarisGsCapturedVideoFrame* frame);
extern "C" void LumarisGsBackendAudioCallback(void* context, const LumarisGsCapturedAudioFrame* frame);
extern "C" void LumarisGsBackendStateCallback(void* context, std::int32_t state, std::int32_t code,
                                              const char* message);

// The backend error for a bridge code, with the operation it came from.
GameStreamBackendError capture_status_error(std::int32_t status, std::string_view operation);

// The bridge configuration of a demand on a display.
LumarisGameStreamCaptureConfig native_config(const GameStreamCaptureDemand& demand, std::uint32_t display_id);

bool is_terminal(std::int32_t state);

// One bridge with one reference to its callback context. Dropping it stops the bridge and waits
// up to 2 s for it to end before destroying it; a bridge that does not end, or cannot be
// destroyed, is left alive with its context, because it may still call back.
class NativeCaptureHandle {
public:
    // Creates a bridge and starts it.
    static GameStreamBackendResult<NativeCaptureHandle> start(const LumarisGameStreamCaptureConfig& config,
                                                              std::shared_ptr<CallbackContext> context);
    NativeCaptureHandle(NativeCaptureHandle&& other) noexcept;
    NativeCaptureHandle& operator=(NativeCaptureHandle&&) = delete;
    ~NativeCaptureHandle();

    LumarisGsCapture* get() const { return capture_; }
    // Destroys a bridge that has ended; on failure the handle keeps it.
    GameStreamBackendResult<void> destroy();

private:
    NativeCaptureHandle(LumarisGsCapture* capture, std::shared_ptr<CallbackContext> context)
        : capture_(capture), context_(std::move(context)) {}

    void shutdown_for_drop();
    void release_context();

    LumarisGsCapture* capture_ = nullptr;
    std::shared_ptr<CallbackContext> context_;
};

}  // namespace lumaris::service::macos_backend
