#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/async_semaphore.hpp"
#include "async/spawned_task.hpp"
#include "async/watch_channel.hpp"
#include "gamestream_backend.hpp"
#include "gamestream_capture_lifecycle.hpp"
#include "gamestream_capture_publisher.hpp"
#include "gamestream_capture_runtime_error.hpp"

namespace lumaris::service {

// The outcome of a runtime's shutdown, published once: a failure text, or nothing when the
// tasks and the capture stopped cleanly.
struct ShutdownOutcome {
    std::optional<std::string> failure;
};

// The capture pipeline of one launched session: pumps the backend's frames through bounded
// queues to the session's publisher, numbers keyframe requests with recovery epochs and
// coalesces them per epoch, and shuts its tasks and the capture down in order. Shared by the
// host runtime's session record; dropping the last reference begins the shutdown. It must not
// outlive the execution context it was started on.
class PortableGameStreamCaptureRuntime final : public PortableGameStreamRecoveryRequester {
public:
    static constexpr std::size_t kMaxPublisherQueueCapacity = 64;

    using StartResult = std::expected<std::shared_ptr<PortableGameStreamCaptureRuntime>, GameStreamCaptureRuntimeError>;
    using Result = std::expected<void, GameStreamCaptureRuntimeError>;

    // Proof that the caller holds the runtime's control lock.
    class ControlGuard {
    private:
        friend class PortableGameStreamCaptureRuntime;
        explicit ControlGuard(AsyncMutex::Guard guard) : guard_(std::move(guard)) {}
        AsyncMutex::Guard guard_;
    };

    static boost::asio::awaitable<StartResult> start(std::shared_ptr<GameStreamBackend> backend,
                                                     std::shared_ptr<GameStreamCapturePublisher> publisher,
                                                     std::size_t queue_capacity, GameStreamCaptureDemand demand);
    static boost::asio::awaitable<StartResult> start_for_session(std::shared_ptr<GameStreamBackend> backend,
                                                                 std::shared_ptr<GameStreamCapturePublisher> publisher,
                                                                 GameStreamSessionId session,
                                                                 std::size_t queue_capacity,
                                                                 GameStreamCaptureDemand demand);
    static boost::asio::awaitable<StartResult> start_for_session_on_display(
        std::shared_ptr<GameStreamBackend> backend, std::shared_ptr<GameStreamCapturePublisher> publisher,
        GameStreamSessionId session, GameStreamDisplayChoice display, std::size_t queue_capacity,
        GameStreamCaptureDemand demand);

    ~PortableGameStreamCaptureRuntime() override;

    // Serialises keyframe requests, the start of the shutdown and the capture's display and
    // demand changes. Held across waits.
    boost::asio::awaitable<ControlGuard> lock_control();

    boost::asio::awaitable<RecoveryRequestResult> request_idr();
    boost::asio::awaitable<RecoveryRequestResult> request_recovery() override;
    // `force` opens a new epoch whatever is outstanding (after the capture changed).
    RecoveryRequestResult request_recovery_locked(const ControlGuard& control, bool force);

    // Applies a new demand through the lease and asks for a keyframe of the new stream.
    // Answers whether the demand changed.
    boost::asio::awaitable<std::expected<bool, GameStreamCaptureRuntimeError>> reconfigure(
        GameStreamCaptureDemand demand);
    // Moves the capture to another display; when the capture restarted for it, asks for a
    // keyframe of the new stream. Answers whether it restarted.
    boost::asio::awaitable<std::expected<bool, GameStreamCaptureRuntimeError>> set_display(std::uint32_t display_id);

    // Idempotent; tells the tasks to end and stops the capture in the background.
    void begin_shutdown();
    // Every call waits for, and reports, the one outcome of the shutdown.
    boost::asio::awaitable<Result> stop();

    GameStreamCaptureDemand demand() const { return lifecycle_->demand(); }
    RuntimePhase phase() const { return lifecycle_->phase(); }
    RecoveryState recovery() const { return lifecycle_->recovery(); }
    // Two tasks per stream: video always, audio when the backend captures sound.
    std::size_t task_count() const;

private:
    struct TaskList {
        std::mutex mutex;
        std::optional<std::vector<SpawnedTask>> tasks;
    };
    using OutcomeChannel = std::optional<ShutdownOutcome>;

    PortableGameStreamCaptureRuntime(boost::asio::any_io_executor executor,
                                     std::shared_ptr<GameStreamCaptureLease> lease, GameStreamCaptureDemand demand);

    static boost::asio::awaitable<StartResult> start_inner(std::shared_ptr<GameStreamBackend> backend,
                                                           std::shared_ptr<GameStreamCapturePublisher> publisher,
                                                           std::optional<GameStreamSessionId> session,
                                                           std::optional<GameStreamDisplayChoice> display,
                                                           std::size_t queue_capacity, GameStreamCaptureDemand demand);
    void spawn_tasks(GameStreamCaptureSession session, const std::shared_ptr<GameStreamCapturePublisher>& publisher,
                     std::size_t queue_capacity);
    static boost::asio::awaitable<void> supervise_shutdown(std::shared_ptr<GameStreamCaptureLease> lease,
                                                           std::shared_ptr<RuntimeLifecycle> lifecycle,
                                                           std::shared_ptr<TaskList> tasks,
                                                           WatchSender<OutcomeChannel> outcome);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<GameStreamCaptureLease> lease_;
    std::shared_ptr<RuntimeLifecycle> lifecycle_;
    WatchSender<bool> shutdown_{false};
    std::shared_ptr<TaskList> tasks_ = std::make_shared<TaskList>();
    std::mutex outcome_sender_mutex_;
    std::optional<WatchSender<OutcomeChannel>> outcome_sender_;
    WatchReceiver<OutcomeChannel> outcome_;
    AsyncMutex control_lock_;
};

// Width 1..7680, height 1..4320, 1..240 frames per second and 1..200000 kbit/s.
std::expected<void, GameStreamBackendError> validate_capture_demand(const GameStreamCaptureDemand& demand);

}  // namespace lumaris::service
