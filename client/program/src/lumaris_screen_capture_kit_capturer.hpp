#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "i420_buffer.hpp"
#include "lumaris_capture_health_binding.hpp"
#include "lumaris_recovery_discovery_gate.hpp"
#include "pixel_conversion.hpp"
#include "screen_capture.hpp"
#include "video_track_source.hpp"
#include "wake_notifications.hpp"

namespace lumaris::program {

// What the screen capturers of the program work with.
struct LumarisCaptureEnvironment {
    std::shared_ptr<platform::ScreenCapture> capture;
    std::shared_ptr<platform::DisplayList> displays;
    // The session has no displays to list (no display server answers).
    bool displaysUnavailable = false;
    std::shared_ptr<platform::Dispatch> dispatch;
    std::shared_ptr<platform::MonotonicClock> clock;
    // Start completions and the capturers' timers run here.
    std::shared_ptr<platform::SerialQueue> mainQueue;
    // The late clean-up of a discovery that a stop abandoned runs here.
    std::shared_ptr<platform::SerialQueue> utilityQueue;
    std::shared_ptr<LumarisCaptureHealthBinding> health;
    std::shared_ptr<WakeNotificationCenter> wake;
};

// Captures one display and hands every usable frame, as I420, to its frame sink. Every stream
// start and stop is a transition of the capture-health breaker: a start needs its token, failures
// that point at an unresponsive WindowServer open it and a usable frame closes it again. Once it
// delivered frames, the capturer restarts its stream by itself after a retryable stream loss and
// after every wake, with at most four attempts; the caller sees none of it. Started once.
//
// Threads: start, stop, timers and start completions on the environment's main queue (stop may
// come from any thread), frames on the capturer's own capture queue, the capture system's
// completions on its queue, wakes on the thread that posts them. All state is guarded by one
// mutex, never held while calling the capture system, the breaker or the sink; every delayed or
// asynchronous step carries the generation it was made for and does nothing once it is stale.
class LumarisScreenCaptureKitCapturer final : public platform::CaptureStreamOutput,
                                              public platform::CaptureStreamDelegate,
                                              public std::enable_shared_from_this<LumarisScreenCaptureKitCapturer> {
public:
    using FrameSink = std::function<void(webrtc::I420Buffer frame)>;
    using StartCompletion = std::function<void(std::optional<platform::CaptureError> error)>;

    static constexpr std::chrono::seconds kStartupTimeout{5};
    static constexpr std::chrono::seconds kRecoveryStepTimeout{5};
    static constexpr std::chrono::seconds kStopTimeout{2};
    static constexpr std::chrono::milliseconds kStopRetryInterval{250};
    static constexpr std::chrono::seconds kWakeDebounce{3};
    static constexpr std::int64_t kMaxRecoveryAttempts = 4;

    static std::shared_ptr<LumarisScreenCaptureKitCapturer> create(LumarisCaptureEnvironment environment,
                                                                   FrameSink sink);
    ~LumarisScreenCaptureKitCapturer();
    LumarisScreenCaptureKitCapturer(const LumarisScreenCaptureKitCapturer&) = delete;
    LumarisScreenCaptureKitCapturer& operator=(const LumarisScreenCaptureKitCapturer&) = delete;

    // Captures the display of `sourceId` (decimal; none or unknown: the main display) at 1..60
    // fps. The completion runs once, on the main queue: without an error after the first usable
    // frame, or with the error that ended the start.
    void startCapture(std::int64_t fps, std::optional<std::string> sourceId, bool showsCursor,
                      StartCompletion completion);
    // The completion runs once the stream is retired, or at once without a stream.
    void stopCapture(std::function<void()> completion);
    // Size and frame rate of the last usable frame while a stream runs; none otherwise.
    std::optional<webrtc::TrackSettings> trackSettings() const;

    void handleWakeNotification(WakeNotificationCenter::Kind kind);

    void did_output_sample(platform::CaptureStream& stream, const platform::SampleBuffer& sample,
                           platform::StreamOutputType type) override;
    void did_stop_with_error(platform::CaptureStream& stream, const platform::CaptureError& error) override;

private:
    // A stream with the breaker token of the start that made it.
    struct BoundStream {
        std::shared_ptr<platform::CaptureStream> stream;
        std::atomic<std::uint64_t> token{0};
    };
    using SharedStream = std::shared_ptr<BoundStream>;
    using Retired = std::function<void(bool stopHandlerAnswered)>;
    using Content = std::expected<platform::ShareableContent, platform::CaptureError>;
    struct StreamStart {
        std::uint64_t generation = 0;
        std::uint64_t token = 0;
        bool recovery = false;
        std::uint64_t attempt = 0;  // of the recovery gate that guards the step; 0 outside recovery
    };

    LumarisScreenCaptureKitCapturer(LumarisCaptureEnvironment environment, FrameSink sink);

    // Runs `work` on the main queue after `delay`, unless the capturer is gone by then.
    void after(std::chrono::nanoseconds delay, std::function<void(LumarisScreenCaptureKitCapturer&)> work);
    void removeWakeObservers();
    bool isCurrent(std::uint64_t generation) const;

    void startStream(std::uint64_t generation, bool recovery);
    void discoveryCompleted(StreamStart start, Content content);
    void streamStartCompleted(SharedStream stream, StreamStart start, std::optional<platform::CaptureError> error,
                              const QString& startedLog);
    // Resolves start-up with the error, or fails the recovery attempt with it.
    void failStart(const StreamStart& start, platform::CaptureError error);
    void resolveStartup(std::optional<platform::CaptureError> error);
    void failStartup(std::uint64_t generation, platform::CaptureError error);

    void retireStream(SharedStream stream, bool stop, Retired done);
    static void removeOutput(const BoundStream& stream);

    void scheduleRecoveryAttempt(std::uint64_t generation);
    void recoveryAttemptFailed(platform::CaptureError error, std::uint64_t generation);
    void recoveryRefused(std::uint64_t generation);
    bool deferRecoveryForHealthStatus(const LumarisMacOSCaptureHealthStatus& status, std::uint64_t generation);
    void armRecoveryDiscoveryTimeout(std::uint64_t generation, std::uint64_t token, std::uint64_t attempt);
    void armRecoveryStartTimeout(SharedStream stream, StreamStart start);
    void armRecoveryFrameTimeout(SharedStream stream, std::uint64_t generation);

    const LumarisCaptureEnvironment environment_;
    const FrameSink sink_;
    const std::shared_ptr<platform::SerialQueue> captureQueue_;
    platform::PixelConverter converter_;

    mutable std::mutex mutex_;
    SharedStream stream_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> loggedFirstFrame_{false};
    std::atomic<bool> startupResolved_{false};
    StartCompletion startupCompletion_;
    std::int64_t requestedFps_ = 30;
    std::optional<webrtc::TrackSettings> usableFrameSettings_;
    std::optional<std::string> requestedSourceId_;
    bool requestedShowsCursor_ = true;
    std::uint64_t captureGeneration_ = 0;
    std::uint64_t healthToken_ = 0;  // of a start whose stream does not exist yet
    bool recoveryPending_ = false;
    bool recoveryInFlight_ = false;
    bool recoveryAwaitingFirstFrame_ = false;
    std::int64_t recoveryAttempt_ = 0;
    LumarisRecoveryDiscoveryGate recoveryDiscoveryGate_;
    std::optional<std::uint64_t> lastWakeRecoveryNs_;
    std::uint64_t wakeObserver_ = 0;
};

}  // namespace lumaris::program
