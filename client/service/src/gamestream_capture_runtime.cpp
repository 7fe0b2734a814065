/*
 * Runs one capture from start to stop: it obtains a lease from the backend, spawns the tasks that
 * move its frames to the publisher, and passes changes of demand or display to the lease. Control
 * calls take one asynchronous lock, so a change and the keyframe request that follows it are not
 * interleaved with another call's. Shutdown begins once, from `stop` or the destructor, and is
 * finished by a detached supervisor that owns all it needs. The supervisor publishes an outcome on
 * a watch channel, where `stop` waits for it.
 */
#include "gamestream_capture_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/bounded_queue.hpp"
#include "gamestream_capture_pumps.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace asio = boost::asio;

namespace {

constexpr char kGamestreamCaptureRuntimeLogTarget[] = "lumaris_service::gamestream";
using CaptureErrorKind = GameStreamCaptureRuntimeError::Kind;

GameStreamCaptureRuntimeError not_running() {
    return GameStreamCaptureRuntimeError::of(CaptureErrorKind::NotRunning);
}

}  // namespace

// The bounds are inclusive and nothing is clamped: 7680 x 4320 at 240 fps passes, 241 fps is
// refused. Both a start and a reconfiguration go through this check.
std::expected<void, GameStreamBackendError> validate_capture_demand(const GameStreamCaptureDemand& demand) {
    const bool valid = demand.width >= 1 && demand.width <= 7680 && demand.height >= 1 && demand.height <= 4320 &&
                       demand.fps >= 1 && demand.fps <= 240 && demand.bitrate_kbps >= 1 &&
                       demand.bitrate_kbps <= 200'000;
    if (valid) return {};
    return std::unexpected(
        GameStreamBackendError::invalid_capture_demand(demand.width, demand.height, demand.fps, demand.bitrate_kbps));
}

// The lifecycle is shared because the tasks and the shutdown supervisor can outlive the runtime.
// The receiver is subscribed here, before `begin_shutdown` gives the sender away, and it reads
// `outcome_sender_`, which must therefore be initialized first.
PortableGameStreamCaptureRuntime::PortableGameStreamCaptureRuntime(asio::any_io_executor executor,
                                                                   std::shared_ptr<GameStreamCaptureLease> lease,
                                                                   GameStreamCaptureDemand demand)
    : executor_(std::move(executor)),
      lease_(std::move(lease)),
      lifecycle_(std::make_shared<RuntimeLifecycle>(demand)),
      outcome_sender_(std::in_place, OutcomeChannel{}),
      outcome_(outcome_sender_->subscribe()) {}

// Does not wait: the supervisor goes on with shared ownership of the lease, the lifecycle and the
// tasks. After an earlier `stop` this does nothing.
PortableGameStreamCaptureRuntime::~PortableGameStreamCaptureRuntime() {
    begin_shutdown();
}

asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> PortableGameStreamCaptureRuntime::start(
    std::shared_ptr<GameStreamBackend> backend, std::shared_ptr<GameStreamCapturePublisher> publisher,
    std::size_t queue_capacity, GameStreamCaptureDemand demand) {
    return start_inner(std::move(backend), std::move(publisher), std::nullopt, std::nullopt, queue_capacity, demand);
}

asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> PortableGameStreamCaptureRuntime::start_for_session(
    std::shared_ptr<GameStreamBackend> backend, std::shared_ptr<GameStreamCapturePublisher> publisher,
    GameStreamSessionId session, std::size_t queue_capacity, GameStreamCaptureDemand demand) {
    return start_inner(std::move(backend), std::move(publisher), session, std::nullopt, queue_capacity, demand);
}

asio::awaitable<PortableGameStreamCaptureRuntime::StartResult>
PortableGameStreamCaptureRuntime::start_for_session_on_display(std::shared_ptr<GameStreamBackend> backend,
                                                               std::shared_ptr<GameStreamCapturePublisher> publisher,
                                                               GameStreamSessionId session,
                                                               GameStreamDisplayChoice display,
                                                               std::size_t queue_capacity,
                                                               GameStreamCaptureDemand demand) {
    return start_inner(std::move(backend), std::move(publisher), session, display, queue_capacity, demand);
}

// The common path of the three starts. A display needs a session with it, because the display
// branch below dereferences `session` unchecked.
asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> PortableGameStreamCaptureRuntime::start_inner(
    std::shared_ptr<GameStreamBackend> backend, std::shared_ptr<GameStreamCapturePublisher> publisher,
    std::optional<GameStreamSessionId> session, std::optional<GameStreamDisplayChoice> display,
    std::size_t queue_capacity, GameStreamCaptureDemand demand) {
    // Both checks come before the backend is asked, so a refused start leaves no capture to stop.
    if (auto valid = validate_capture_demand(demand); !valid) {
        co_return std::unexpected(GameStreamCaptureRuntimeError::backend(std::move(valid.error())));
    }
    if (queue_capacity < 1 || queue_capacity > kMaxPublisherQueueCapacity) {
        co_return std::unexpected(
            GameStreamCaptureRuntimeError::publisher_queue_capacity(kMaxPublisherQueueCapacity, queue_capacity));
    }
    // The caller's executor also runs the tasks and the shutdown supervisor, so it must keep
    // running until shutdown has ended.
    const auto executor = co_await asio::this_coro::executor;
    // One awaited operation per statement: g++ 12 destroys the result of a co_await inside a
    // conditional expression twice.
    auto start = display   ? backend->start_capture_for_session_on_display(*session, demand, *display)
                 : session ? backend->start_capture_for_session(*session, demand)
                           : backend->start_capture(demand);
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(GameStreamCaptureRuntimeError::backend(std::move(started.error())));

    // The lease goes to the runtime for control, while the frame queues left in `started` go to
    // the tasks.
    std::shared_ptr<GameStreamCaptureLease> lease = std::move(started->lease);
    // Once this exists, an exception from `spawn_tasks` still stops the lease, through the
    // destructor.
    std::shared_ptr<PortableGameStreamCaptureRuntime> runtime(
        new PortableGameStreamCaptureRuntime(executor, std::move(lease), demand));
    runtime->spawn_tasks(std::move(*started), publisher, queue_capacity);
    co_return runtime;
}

void PortableGameStreamCaptureRuntime::spawn_tasks(GameStreamCaptureSession session,
                                                   const std::shared_ptr<GameStreamCapturePublisher>& publisher,
                                                   std::size_t queue_capacity) {
    // One budget for both streams, whereas the queues are separate: a capacity of 4 allows four
    // queued video events and four audio events.
    AsyncSemaphore budget(kCaptureByteBudget);
    std::vector<SpawnedTask> tasks;
    auto [video_sender, video_receiver] = make_bounded_queue<QueuedCaptureEvent>(queue_capacity);
    // The subscription is made here rather than inside the task, so a shutdown sent before the
    // task first runs still has a receiver.
    tasks.push_back(SpawnedTask::spawn(executor_, pump_video(std::move(session.video_frames), std::move(video_sender),
                                                             budget, shutdown_.subscribe())));
    tasks.push_back(SpawnedTask::spawn(
        executor_, run_publisher(std::move(video_receiver), publisher, shutdown_.subscribe(), lifecycle_)));
    if (session.audio_frames) {
        auto [audio_sender, audio_receiver] = make_bounded_queue<QueuedCaptureEvent>(queue_capacity);
        tasks.push_back(SpawnedTask::spawn(
            executor_,
            pump_audio(std::move(*session.audio_frames), std::move(audio_sender), budget, shutdown_.subscribe())));
        // Audio has a publisher task of its own, so a slow video publication does not hold up the
        // audio queue. The same publisher object can thus have one publication per stream in
        // flight.
        tasks.push_back(SpawnedTask::spawn(
            executor_, run_publisher(std::move(audio_receiver), publisher, shutdown_.subscribe(), lifecycle_)));
    }
    std::lock_guard lock(tasks_->mutex);
    tasks_->tasks = std::move(tasks);
}

// Counts the tasks in the list, including any that have ended on their own: 2 for video alone, 4
// with audio, and 0 once the supervisor has taken the list.
std::size_t PortableGameStreamCaptureRuntime::task_count() const {
    std::lock_guard lock(tasks_->mutex);
    return tasks_->tasks ? tasks_->tasks->size() : 0;
}

asio::awaitable<PortableGameStreamCaptureRuntime::ControlGuard> PortableGameStreamCaptureRuntime::lock_control() {
    co_return ControlGuard(co_await control_lock_.lock());
}

asio::awaitable<RecoveryRequestResult> PortableGameStreamCaptureRuntime::request_idr() {
    const auto control = co_await lock_control();
    // Checked after the wait for the lock, because a `stop` that held it may have ended the
    // running phase meanwhile.
    if (phase() != RuntimePhase::Running) co_return std::unexpected(not_running());
    co_return request_recovery_locked(control, false);
}

asio::awaitable<RecoveryRequestResult> PortableGameStreamCaptureRuntime::request_recovery() {
    return request_idr();
}

// The unused guard parameter makes a caller show that it holds the control lock.
RecoveryRequestResult PortableGameStreamCaptureRuntime::request_recovery_locked(const ControlGuard&, bool force) {
    return lifecycle_->request_recovery(force, *lease_);
}

// Returns true when the lease took a new demand and its keyframe request, false when the demand
// was already in force. An error can also come after the demand was applied, if only the keyframe
// request was refused; calling again with the same demand then repeats that request under its
// epoch and returns false.
asio::awaitable<std::expected<bool, GameStreamCaptureRuntimeError>> PortableGameStreamCaptureRuntime::reconfigure(
    GameStreamCaptureDemand demand) {
    if (auto valid = validate_capture_demand(demand); !valid) {
        co_return std::unexpected(GameStreamCaptureRuntimeError::backend(std::move(valid.error())));
    }
    const auto control = co_await lock_control();
    if (phase() != RuntimePhase::Running) co_return std::unexpected(not_running());
    if (demand == lifecycle_->demand()) {
        // The stream is unchanged; only a keyframe request the lease refused is worth repeating.
        if (lifecycle_->recovery_awaits_request()) {
            if (auto recovery = request_recovery_locked(control, false); !recovery) {
                co_return std::unexpected(std::move(recovery.error()));
            }
        }
        co_return false;
    }
    if (auto applied = co_await lease_->reconfigure(demand); !applied) {
        co_return std::unexpected(GameStreamCaptureRuntimeError::backend(std::move(applied.error())));
    }
    // Must precede the recovery request, which copies size and codec from the demand. After a
    // change from 1280 x 720 to 1920 x 1080, an episode opened under the old size would not be
    // closed by a keyframe of the new one.
    lifecycle_->set_demand(demand);
    // Forced, because joining a request made before the change would wait for a keyframe of the
    // old stream.
    if (auto recovery = request_recovery_locked(control, true); !recovery) {
        co_return std::unexpected(std::move(recovery.error()));
    }
    co_return true;
}

asio::awaitable<std::expected<bool, GameStreamCaptureRuntimeError>> PortableGameStreamCaptureRuntime::set_display(
    std::uint32_t display_id) {
    const auto control = co_await lock_control();
    if (phase() != RuntimePhase::Running) co_return std::unexpected(not_running());
    auto moved = co_await lease_->set_display(display_id);
    if (!moved) co_return std::unexpected(GameStreamCaptureRuntimeError::backend(std::move(moved.error())));
    // The lease reports that nothing moved, so the stream goes on and needs no new keyframe.
    if (!*moved) co_return false;
    // The demand is unchanged, so the new episode expects the same size and codec. If the lease
    // refuses the request, the display has already moved; the episode stays open and `request_idr`
    // repeats it.
    if (auto recovery = request_recovery_locked(control, true); !recovery) {
        co_return std::unexpected(std::move(recovery.error()));
    }
    co_return true;
}

void PortableGameStreamCaptureRuntime::begin_shutdown() {
    // Lets one caller through, so the supervisor is spawned at most once even if `stop` and the
    // destructor both come here.
    if (!lifecycle_->begin_stopping()) return;
    if (shutdown_.receiver_count() > 0) shutdown_.send(true);
    std::optional<WatchSender<OutcomeChannel>> outcome;
    {
        std::lock_guard lock(outcome_sender_mutex_);
        // Moved out and then cleared, so that the supervisor holds the only sender. If it ends
        // without a result, the channel closes and `stop` wakes instead of waiting on.
        if (outcome_sender_) outcome.emplace(std::move(*outcome_sender_));
        outcome_sender_.reset();
    }
    if (!outcome) {
        lifecycle_->mark_stopped();
        return;
    }
    // Passes shared pointers and not `this`, because the destructor may be the caller.
    asio::co_spawn(executor_, supervise_shutdown(lease_, lifecycle_, tasks_, std::move(*outcome)), asio::detached);
}

asio::awaitable<void> PortableGameStreamCaptureRuntime::supervise_shutdown(
    std::shared_ptr<GameStreamCaptureLease> lease, std::shared_ptr<RuntimeLifecycle> lifecycle,
    std::shared_ptr<TaskList> task_list, WatchSender<OutcomeChannel> outcome) {
    try {
        std::vector<SpawnedTask> tasks;
        {
            std::lock_guard lock(task_list->mutex);
            // Taken out under the lock and joined outside it, as a mutex must not be held across a
            // `co_await`.
            if (task_list->tasks) tasks = std::move(*task_list->tasks);
            task_list->tasks.reset();
        }
        // All are cancelled before the first join, so they wind down together rather than one
        // after another.
        for (const auto& task : tasks) task.cancel();
        std::optional<std::string> task_failure;
        for (const auto& task : tasks) {
            // Each task is joined even after a failure; the first failure is the one kept.
            auto failure = co_await task.join();
            if (failure && !task_failure) task_failure = std::move(failure);
        }
        // Stopped after the joins, when no pump is reading the lease's frame queues any more.
        const auto stopped = co_await lease->stop();
        // An error from the lease takes precedence over a task's failure. With neither, `failure`
        // is empty and `stop` succeeds.
        ShutdownOutcome result{.failure = stopped ? std::move(task_failure) : stopped.error().message()};
        // Set before the outcome is sent, so a caller that `stop` returns to with a result finds
        // the phase already stopped.
        lifecycle->mark_stopped();
        if (outcome.receiver_count() > 0) outcome.send(std::move(result));
    } catch (const std::exception& failure) {
        // Leaving without an outcome closes the channel; `stop` reports that.
        log::error(kGamestreamCaptureRuntimeLogTarget, "GameStream capture shutdown supervisor failed: {}",
                   failure.what());
    }
}

asio::awaitable<PortableGameStreamCaptureRuntime::Result> PortableGameStreamCaptureRuntime::stop() {
    // A receiver of its own lets several callers wait at once, and lets the loop below run without
    // touching the runtime.
    auto outcome = outcome_;
    {
        // Waits for a control call in progress, then releases the lock before the long wait, so
        // that queued calls fail as not running instead of waiting for the shutdown.
        const auto control = co_await lock_control();
        begin_shutdown();
    }
    while (true) {
        // Read before waiting: a result published earlier is returned at once, with no further
        // change needed to wake this caller.
        if (const auto published = outcome.borrow()) {
            if (published->failure) {
                co_return std::unexpected(GameStreamCaptureRuntimeError::shutdown_failed(*published->failure));
            }
            co_return Result{};
        }
        if (!co_await outcome.changed()) {
            co_return std::unexpected(
                GameStreamCaptureRuntimeError::shutdown_failed("shutdown supervisor exited without a result"));
        }
    }
}

}  // namespace lumaris::service
