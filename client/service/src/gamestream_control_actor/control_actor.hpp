#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>

#include "async/async_clock.hpp"
#include "async/async_wakeup.hpp"
#include "async/bounded_queue.hpp"
#include "async/spawned_task.hpp"
#include "gamestream/udp_socket.hpp"
#include "gamestream_control_actor/control_actor_config.hpp"
#include "gamestream_control_actor/control_actor_error.hpp"
#include "gamestream_control_actor/control_handler.hpp"
#include "gamestream_control_actor/control_session.hpp"
#include "gamestream_session_guard/session_guard.hpp"

namespace lumaris::service {

struct ControlActorCommand;
// The actor task's result, published when the task ends.
struct ControlActorTaskResult;

// The sending side of the actor's bounded command queue; copies share the one queue. When
// every copy is gone, the actor ends.
class PortableGameStreamControlActorClient {
public:
    using Error = PortableGameStreamControlActorError;

    // Waits for room in the queue, then for the actor's answer, with no time limit of its own.
    boost::asio::awaitable<std::expected<GameStreamSessionId, Error>> register_session(
        PortableGameStreamControlSession session) const;
    // True when a registered session was removed and cleaned up; false when none was registered.
    boost::asio::awaitable<std::expected<bool, Error>> remove_session(GameStreamSessionId session_id) const;

private:
    friend class PortableGameStreamControlActor;
    explicit PortableGameStreamControlActorClient(QueueSender<ControlActorCommand> commands)
        : commands_(std::move(commands)) {}

    QueueSender<ControlActorCommand> commands_;
};

// Where the actor runs and what it reaches besides its socket, guard and handler.
struct PortableGameStreamControlActorRuntime {
    // The asynchronous runtime: the actor's task (on a strand of its own), its operations and
    // its clean-ups run here.
    boost::asio::any_io_executor executor;
    // The blocking pool: guard calls of departing sessions and input injection.
    boost::asio::any_io_executor blocking;
    std::shared_ptr<GameStreamSessionInputInjector> input;
    // The steady clock when empty.
    std::shared_ptr<AsyncClock> clock;
};

// The one task of a running host that owns the UDP control socket and all per-session control
// state: it authenticates datagrams, orders input, queues operations per session, answers
// retransmissions from a cache and retires silent sessions. The host runtime keeps this record
// as its handle, to stop the actor, and clones of its client.
class PortableGameStreamControlActor {
public:
    using Error = PortableGameStreamControlActorError;

    static std::expected<PortableGameStreamControlActor, Error> spawn(
        gamestream::udp::SharedUdpSocket socket, std::shared_ptr<GameStreamSessionGuard> guard,
        std::shared_ptr<PortableGameStreamControlHandler> handler, PortableGameStreamControlActorConfig config,
        PortableGameStreamControlActorRuntime runtime);

    const boost::asio::ip::udp::endpoint& local_addr() const { return local_addr_; }
    PortableGameStreamControlActorClient client() const { return *client_; }

    // Raises the stop flag, wakes the actor and waits for its end, with no time limit of its own:
    // the actor's clean-up bounds it. Answers the actor's result.
    boost::asio::awaitable<std::expected<void, Error>> stop() &&;

private:
    PortableGameStreamControlActor(boost::asio::ip::udp::endpoint local_addr,
                                   PortableGameStreamControlActorClient client,
                                   std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<AsyncWakeup> wakeup,
                                   SpawnedTask task, std::shared_ptr<ControlActorTaskResult> result);

    boost::asio::ip::udp::endpoint local_addr_;
    std::optional<PortableGameStreamControlActorClient> client_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::shared_ptr<AsyncWakeup> stop_notifier_;
    std::optional<SpawnedTask> task_;
    std::shared_ptr<ControlActorTaskResult> result_;
};

using PortableGameStreamControlActorHandle = PortableGameStreamControlActor;

}  // namespace lumaris::service
