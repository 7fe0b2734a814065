#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "async/async_wakeup.hpp"
#include "async/spawned_task.hpp"
#include "gamestream_capture_publisher.hpp"
#include "gamestream_host_runtime/runtime_error.hpp"
#include "shutdown_signal.hpp"

namespace lumaris::service {

// Turns a session's keyframe requests into requests to its capture: at most one in flight, and
// every request that arrives meanwhile folded into one follow-up. Shared by the runtime's
// registry, the session record and, during a launch, its rollback guard; its task holds none of
// them, so the task ends at its next wait once every holder has let go.
class RecoveryLatch {
public:
    // Spawns the task on `executor`.
    static std::shared_ptr<RecoveryLatch> start(std::shared_ptr<PortableGameStreamRecoveryRequester> capture,
                                                const boost::asio::any_io_executor& executor);

    // Marks a keyframe as wanted; only the call that finds none wanted wakes the task.
    void request();

    // Ends the task once its request in flight, if any, has returned; a second call finds the
    // task gone and succeeds at once.
    boost::asio::awaitable<std::expected<void, PortableGameStreamRuntimeError>> stop();

private:
    RecoveryLatch(std::shared_ptr<std::atomic<bool>> pending, std::shared_ptr<AsyncWakeup> wakeup)
        : pending_(std::move(pending)), wakeup_(std::move(wakeup)) {}

    std::shared_ptr<std::atomic<bool>> pending_;
    std::shared_ptr<AsyncWakeup> wakeup_;
    ShutdownSender shutdown_;
    std::mutex task_mutex_;
    std::optional<SpawnedTask> task_;
};

}  // namespace lumaris::service
