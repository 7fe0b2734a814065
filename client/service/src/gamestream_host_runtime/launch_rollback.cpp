/*
 * Undoes a launch when its PendingLaunchRollback is destroyed while still armed. The destructor
 * first does the steps that need no waiting, then moves the control client, media, capture and
 * recovery latch into a detached coroutine that ends them one after another. How much there is to
 * undo depends on what the launch had handed over through hold by then.
 */
#include "gamestream_host_runtime/launch_rollback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gamestream_host_runtime/host_runtime.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;

constexpr char kLaunchRollbackLogTarget[] = "lumaris_service::gamestream_host_runtime";

// Catches everything itself, so it may run detached.
asio::awaitable<void> finish_rollback(GameStreamSessionId session_id, PortableGameStreamControlActorClient client,
                                      std::optional<SessionMediaOutput> media,
                                      std::shared_ptr<PortableGameStreamCaptureRuntime> capture,
                                      std::shared_ptr<RecoveryLatch> recovery) {
    try {
        // A refused removal is logged and the steps below still run.
        if (auto removed = co_await client.remove_session(session_id); !removed) {
            log::debug(kLaunchRollbackLogTarget, "Portable GameStream launch rollback control cleanup failed: {}",
                       removed.error().message());
        }
        // The destructor has cleared these cells once already. Clearing them again after the
        // control session's removal also drops a peer written in between, and the reset gives up
        // this task's share of the output before the waits below.
        if (media) {
            (void)clear_media_peers(*media);
            media.reset();
        }
        if (recovery) (void)co_await recovery->stop();
        if (capture) (void)co_await capture->stop();
    } catch (const std::exception& failure) {
        log::debug(kLaunchRollbackLogTarget, "Portable GameStream launch rollback control cleanup failed: {}",
                   failure.what());
    }
}

}  // namespace

PendingLaunchRollback::~PendingLaunchRollback() {
    if (!armed_) return;
    // The runtime is held weakly, so a rollback that outlives it skips this step and goes on with
    // the rest.
    if (const auto runtime = runtime_.lock(); runtime && committed_) runtime->clear_recovery(committed_->session_id);
    if (committed_) {
        if (auto withdrawn = protocol_->cleanup_runtime_material(*committed_); !withdrawn) {
            log::warn(kLaunchRollbackLogTarget,
                      "Portable GameStream launch rollback could not revoke protocol authority: {}",
                      withdrawn.error().message());
        }
    }
    if (media_) {
        if (auto cleared = clear_media_peers(*media_); !cleared) {
            log::warn(kLaunchRollbackLogTarget, "Portable GameStream launch rollback could not clear media peers: {}",
                      cleared.error().message());
        }
    }
    // After take_committed there is no session id left to remove, and an empty executor has
    // nowhere to run the task.
    if (!committed_ || !executor_) return;
    // The coroutine can outlive this object, so it gets the session id by value and the rest by
    // move, and touches no member.
    asio::co_spawn(executor_,
                   finish_rollback(committed_->session_id, std::move(control_client_), std::move(media_),
                                   std::move(capture_), std::move(recovery_)),
                   asio::detached);
}

}  // namespace lumaris::service
