#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/async_clock.hpp"
#include "async/spawned_task.hpp"
#include "async/watch_channel.hpp"
#include "gamestream_control_actor/completion_inbox.hpp"
#include "gamestream_control_actor/control_handler.hpp"
#include "gamestream_session_guard/session_guard.hpp"

namespace lumaris::service {

// What one actor operation runs with, taken from its session when it starts.
struct ActorOperationContext {
    std::shared_ptr<PortableGameStreamControlHandler> handler;
    std::shared_ptr<GameStreamSessionGuard> guard;
    std::shared_ptr<const GameStreamSessionCapability> capability;
    boost::asio::any_io_executor runtime;
    boost::asio::any_io_executor blocking;
    std::shared_ptr<AsyncClock> clock;
    std::uint64_t generation = 0;
    ControlSessionAlive alive;
    std::uint64_t alive_epoch = 0;
    WatchReceiver<bool> cancellation;
    // Soft response budget, and the grace period of a cancelled operation.
    std::chrono::nanoseconds timeout;
};

using PlatformOperationResult = PortableGameStreamControlHandler::OperationResult;

// Runs the operation as a platform task and supervises it to its end: past the soft budget it
// is only logged; once the session's cancellation watch changes it is settled and reported
// cancelled. Never throws.
boost::asio::awaitable<ActorOperationCompletion> run_actor_operation(ActorOperationContext context,
                                                                     QueuedActorOperation operation);

// The platform task's outcome as the actor reports it; `join_failure` is the text of an
// exception that ended the task.
std::expected<PortableGameStreamControlResponse, PortableGameStreamControlActorError> flatten_platform_operation(
    const std::optional<std::string>& join_failure, std::optional<PlatformOperationResult> outcome);

// Waits for a cancelled platform task to end, at most `grace`, then aborts it and waits for
// it to leave. Always the cancellation error.
boost::asio::awaitable<PortableGameStreamControlActorError> settle_cancelled_platform_operation(
    std::shared_ptr<AsyncClock> clock, std::chrono::nanoseconds grace, SpawnedTask platform);

}  // namespace lumaris::service
