/*
 * Starts the control actor's task, carries client requests to it and stops it. Spawning checks the
 * configuration and the socket before a task exists, then builds the queue, stop flag, wakeup and
 * state that the task works with. A request travels as a command with a one-shot reply sender
 * inside, while the caller keeps the matching receiver. Stopping raises the flag, wakes the actor,
 * joins its task and reads the result from a record that both sides share.
 */
#include "gamestream_control_actor/control_actor.hpp"

#include "gamestream/udp.hpp"
#include "gamestream_control_actor/control_actor_state.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using ActorError = PortableGameStreamControlActorError;

// The parameters are taken by value, so the coroutine frame owns the queue sender, the command and
// the receiver. The awaitable therefore does not depend on the client object that made it.
template <typename Answer>
asio::awaitable<std::expected<Answer, ActorError>> send_command(
    QueueSender<ControlActorCommand> commands, ControlActorCommand command,
    OneshotReceiver<std::expected<Answer, ActorError>> reply) {
    const bool queued = co_await commands.send(std::move(command));
    if (!queued) co_return std::unexpected(ActorError::of(ActorError::Kind::CommandChannelClosed));
    auto answer = co_await reply.receive();
    // A reply sender dropped without an answer ends here, with the same error as a refused send.
    // CommandChannelClosed alone does not tell the caller whether the command had reached the
    // queue.
    if (!answer) co_return std::unexpected(ActorError::of(ActorError::Kind::CommandChannelClosed));
    co_return std::move(*answer);
}

}  // namespace

// The value stays empty until run_actor gets to its last step. Empty after the join means that the
// task ended without a result of its own.
struct ControlActorTaskResult {
    std::optional<std::expected<void, PortableGameStreamControlActorError>> value;
};

namespace {

// The state goes, and with it the command queue's receiving end, before the result is
// published: once `stop` returns, no command can be queued any more.
asio::awaitable<void> run_actor(std::unique_ptr<ControlActorState> state,
                                std::shared_ptr<ControlActorTaskResult> result) {
    auto outcome = co_await state->run();
    state.reset();
    result->value = std::move(outcome);
}

}  // namespace

asio::awaitable<std::expected<GameStreamSessionId, ActorError>> PortableGameStreamControlActorClient::register_session(
    PortableGameStreamControlSession session) const {
    // This is a plain function, not a coroutine: the session moves into the command during the
    // call, but nothing is queued until the returned awaitable is awaited.
    auto [reply, receiver] = make_oneshot<std::expected<GameStreamSessionId, ActorError>>();
    ControlActorCommand command{ControlActorCommand::RegisterSession{std::move(session), std::move(reply)}};
    return send_command(commands_, std::move(command), std::move(receiver));
}

asio::awaitable<std::expected<bool, ActorError>> PortableGameStreamControlActorClient::remove_session(
    GameStreamSessionId session_id) const {
    auto [reply, receiver] = make_oneshot<std::expected<bool, ActorError>>();
    ControlActorCommand command{ControlActorCommand::RemoveSession{session_id, std::move(reply)}};
    return send_command(commands_, std::move(command), std::move(receiver));
}

PortableGameStreamControlActor::PortableGameStreamControlActor(boost::asio::ip::udp::endpoint local_addr,
                                                               PortableGameStreamControlActorClient client,
                                                               std::shared_ptr<std::atomic<bool>> stop_flag,
                                                               std::shared_ptr<AsyncWakeup> wakeup, SpawnedTask task,
                                                               std::shared_ptr<ControlActorTaskResult> result)
    : local_addr_(local_addr),
      client_(std::move(client)),
      stop_flag_(std::move(stop_flag)),
      stop_notifier_(std::move(wakeup)),
      task_(std::move(task)),
      result_(std::move(result)) {}

// The checks run in order and each returns before the actor's task is spawned, so a refused
// configuration or socket leaves no task to stop.
std::expected<PortableGameStreamControlActor, ActorError> PortableGameStreamControlActor::spawn(
    gamestream::udp::SharedUdpSocket socket, std::shared_ptr<GameStreamSessionGuard> guard,
    std::shared_ptr<PortableGameStreamControlHandler> handler, PortableGameStreamControlActorConfig config,
    PortableGameStreamControlActorRuntime runtime) {
    if (auto valid = validate_control_actor_config(config); !valid) {
        return std::unexpected(ActorError::invalid_config(std::string(valid.error())));
    }
    if (auto enabled = gamestream::udp::enable_packet_info(socket->socket()); !enabled) {
        return std::unexpected(ActorError::io(enabled.error()));
    }
    boost::system::error_code error;
    // Read while `socket` is still valid, since it moves into the resources below.
    const auto local_addr = socket->socket().local_endpoint(error);
    if (error) return std::unexpected(ActorError::io(error));

    auto [commands, receiver] = make_bounded_queue<ControlActorCommand>(config.command_capacity);
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto wakeup = std::make_shared<AsyncWakeup>(runtime.executor);
    // The executor is copied, not moved, because the task is spawned on it further down.
    ControlActorResources resources{
        .socket = std::move(socket),
        .guard = std::move(guard),
        .handler = std::move(handler),
        .input = std::move(runtime.input),
        .clock = runtime.clock ? std::move(runtime.clock) : steady_async_clock(),
        .runtime = runtime.executor,
        .blocking = std::move(runtime.blocking),
    };
    // The state takes the queue's receiving end, so commands can be received only as long as it
    // lives. It gets copies of the flag and the wakeup; the handle keeps the same two objects to
    // signal through.
    auto state =
        std::make_unique<ControlActorState>(std::move(resources), config, std::move(receiver), stop_flag, wakeup);
    auto result = std::make_shared<ControlActorTaskResult>();
    auto task = SpawnedTask::spawn(runtime.executor, run_actor(std::move(state), result));
    return PortableGameStreamControlActor(local_addr, PortableGameStreamControlActorClient(std::move(commands)),
                                          std::move(stop_flag), std::move(wakeup), std::move(task), std::move(result));
}

namespace {

// Works on the handle's former members, held by value, so the handle may be destroyed while this
// is still waiting.
asio::awaitable<std::expected<void, ActorError>> stop_actor(
    std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<AsyncWakeup> stop_notifier, SpawnedTask task,
    std::shared_ptr<ControlActorTaskResult> result, std::optional<PortableGameStreamControlActorClient> client) {
    // The flag must be set before the wakeup. An actor woken first could read false and go back to
    // waiting.
    stop_flag->store(true);
    stop_notifier->notify();
    const auto failure = co_await task.join();
    // The handle's own queue sender is held until the join is over, so dropping it is not what
    // ends the actor during a stop.
    client.reset();
    if (failure) co_return std::unexpected(ActorError::task_failed(*failure));
    if (!result->value) co_return std::unexpected(ActorError::task_failed("the actor task was cancelled"));
    // Reached only when the task finished normally; the value may still be an error that the actor
    // itself reported.
    co_return std::move(*result->value);
}

}  // namespace

// The members are moved out at the call, even if the awaitable is never awaited, and `task_` must
// hold a task. Call this once per handle.
asio::awaitable<std::expected<void, ActorError>> PortableGameStreamControlActor::stop() && {
    return stop_actor(std::move(stop_flag_), std::move(stop_notifier_), std::move(*task_), std::move(result_),
                      std::move(client_));
}

}  // namespace lumaris::service
