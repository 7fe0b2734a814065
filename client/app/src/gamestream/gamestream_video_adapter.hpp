#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_video_backend.hpp"
#include "gamestream/gs_video_frame.hpp"

namespace lumaris::app {

enum class GameStreamVideoAdapterPhase { uninitialized, initializing, ready, failed, disposed };

struct GameStreamVideoAdapterState {
    GameStreamVideoAdapterPhase phase = GameStreamVideoAdapterPhase::uninitialized;
    // Only when ready.
    std::optional<GameStreamVideoSurface> surface;
    // Only when failed.
    std::optional<QString> error;

    bool operator==(const GameStreamVideoAdapterState&) const = default;
};

// What the adapter tells its owner. Errors thrown by them are ignored, except by
// `onKeyframeRequired`, whose failure fails the adapter.
struct GameStreamVideoAdapterCallbacks {
    // Once per frame the decoder presented, oldest first.
    std::function<void(std::uint32_t frameIndex)> onFrameDecoded;
    // Just before a frame is submitted.
    std::function<void(const GsVideoFrame& frame)> onFrameSubmitted;
    std::function<void(const GameStreamVideoTelemetry& telemetry)> onFrameTelemetry;
    // Ask the session for a key frame.
    std::function<void(const QString& reason)> onKeyframeRequired;
    std::function<void(std::int64_t width, std::int64_t height)> onOutputDimensions;
    std::function<void(const GameStreamVideoAdapterState& state)> onStateChanged;
    // The decoder is persistently overloaded; at most once per 5 s.
    std::function<void()> onSustainedBackpressure;
};

// Stands between a session's assembled frames and a decoder back-end, and alone owns the
// back-end's lifetime. It keeps frames in order, refuses predicted frames until a key frame has
// come, queues at most 48 frames and 16 MiB, keeps at most 6 submissions (and, with the decoder's
// own outstanding units, fewer than 8) in the decoder, and under a backlog decodes every second
// predicted frame without showing it. Decoder trouble becomes dropped frames, one key-frame
// request at a time, or the failed phase; it never reaches the session. Lives on the UI loop,
// owned through a shared pointer.
class GameStreamVideoAdapter : public std::enable_shared_from_this<GameStreamVideoAdapter> {
public:
    static constexpr std::size_t kMaxPendingFrames = 48;
    static constexpr std::size_t kMaxPendingBytes = 16'777'216;
    static constexpr std::int64_t kMaxInFlight = 6;
    static constexpr std::int64_t kMaxDecoderUnits = 8;
    static constexpr std::int64_t kHiddenBacklog = 3;
    static constexpr std::chrono::seconds kDrainLimit{2};
    static constexpr std::chrono::seconds kBackendDisposeLimit{3};
    static constexpr std::chrono::seconds kBackpressureNotificationInterval{5};

    // Hands the frame handler and the decoder's codecs to the session.
    using DecoderReady =
        std::function<std::expected<void, GameStreamError>(GsVideoFrameHandler onFrame, GsVideoCodecSet codecs)>;

    // `clock` must outlive the adapter and its work.
    static std::shared_ptr<GameStreamVideoAdapter> create(std::shared_ptr<GameStreamVideoBackend> backend, Clock& clock,
                                                          GameStreamVideoAdapterCallbacks callbacks);

    // True once ready; false when it failed or was disposed meanwhile. A second call fails.
    QCoro::Task<std::expected<bool, GameStreamError>> initialize(int width, int height, int fps,
                                                                 DecoderReady onDecoderReady);
    // 1..240, passed to a ready back-end.
    std::expected<void, GameStreamError> updateFrameRate(int fps);
    // Final; waits for submissions (2 s at most) and the back-end's disposal (3 s at most).
    QCoro::Task<> dispose();

    // The native receiver's path: its frames are decoded without passing through the adapter.
    void markNativeFrameRendered();
    void observeNativeVideo(const GameStreamVideoSubmitResult& progress);
    void failNativeVideo(const QString& reason);

    const GameStreamVideoAdapterState& state() const { return state_; }
    std::int64_t droppedFrames() const { return droppedFrames_; }
    std::int64_t keyframeRequests() const { return keyframeRequests_; }
    std::int64_t inFlight() const { return inFlight_; }
    std::size_t pendingFrames() const { return pending_.size(); }

private:
    GameStreamVideoAdapter(std::shared_ptr<GameStreamVideoBackend> backend, Clock& clock,
                           GameStreamVideoAdapterCallbacks callbacks);

    // frames
    void admit(GsVideoFrame frame);
    void replaceQueueWith(GsVideoFrame keyframe);
    void clearQueue();
    void pump();
    bool decideShown(const GsVideoFrame& frame);
    QCoro::Task<> submit(GsVideoFrame frame, bool display);
    void settleSubmission(const GameStreamVideoSubmitResult& result, std::uint32_t frameIndex);
    void reportPresented(std::uint32_t frameIndex, const GameStreamVideoTelemetry& telemetry);
    void requireKeyframe(const QString& reason);
    void notifySustainedBackpressure();
    void reportOutputSize(const std::optional<GameStreamVideoOutputSize>& size);
    void checkIdle();

    // lifecycle
    QCoro::Task<bool> failInitialization(QString error);
    void failClosed(const QString& reason);
    QCoro::Task<> disposeBackend();
    static QCoro::Task<> runBackendDisposal(
        std::shared_ptr<GameStreamVideoAdapter> self,
        std::shared_ptr<AsyncResult<std::expected<void, GameStreamError>>> disposal);
    void setState(GameStreamVideoAdapterState state);
    bool isReady() const { return state_.phase == GameStreamVideoAdapterPhase::ready; }

    using Disposal = AsyncResult<std::expected<void, GameStreamError>>;

    const std::shared_ptr<GameStreamVideoBackend> backend_;
    Clock& clock_;
    const GameStreamVideoAdapterCallbacks callbacks_;

    GameStreamVideoAdapterState state_;
    std::deque<GsVideoFrame> pending_;
    std::size_t pendingBytes_ = 0;
    std::int64_t inFlight_ = 0;
    std::shared_ptr<AsyncEvent> drained_;
    bool backendDisposed_ = false;
    std::shared_ptr<Disposal> backendDisposal_;
    bool decoderHasPublished_ = false;
    bool coldStartDrop_ = false;
    bool awaitingKeyframe_ = true;
    bool keyframeRequested_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastBackpressureNotification_;
    std::int64_t lastBackpressureCount_ = 0;
    std::int64_t lastFramesRendered_ = 0;
    std::int64_t nativeOutstanding_ = 0;
    std::int64_t hiddenInARow_ = 0;
    std::optional<std::uint32_t> lastFrameIndex_;
    std::int64_t droppedFrames_ = 0;
    std::int64_t keyframeRequests_ = 0;
    std::int64_t generation_ = 0;
    std::optional<GameStreamVideoOutputSize> lastOutputSize_;
};

}  // namespace lumaris::app
