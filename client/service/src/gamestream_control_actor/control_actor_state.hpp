#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "async/async_clock.hpp"
#include "async/bounded_queue.hpp"
#include "gamestream/udp_socket.hpp"
#include "gamestream_control_actor/active_control_session.hpp"
#include "gamestream_control_actor/completion_inbox.hpp"
#include "gamestream_control_actor/control_actor_config.hpp"
#include "gamestream_control_actor/control_actor_error.hpp"
#include "gamestream_control_auth/control_auth.hpp"
#include "gamestream_session_guard/session_guard.hpp"

namespace lumaris::service {

// One message of the actor's bounded command queue.
struct ControlActorCommand {
    struct RegisterSession {
        PortableGameStreamControlSession session;
        RegisterSessionReply reply;
    };
    struct RemoveSession {
        GameStreamSessionId session_id = 0;
        RemoveSessionReply reply;
    };
    std::variant<RegisterSession, RemoveSession> command;
};

// What the actor shares with the work it starts away from its task.
struct ControlActorResources {
    gamestream::udp::SharedUdpSocket socket;
    std::shared_ptr<GameStreamSessionGuard> guard;
    std::shared_ptr<PortableGameStreamControlHandler> handler;
    std::shared_ptr<GameStreamSessionInputInjector> input;
    std::shared_ptr<AsyncClock> clock;
    // Where operations and clean-ups run as tasks of their own.
    boost::asio::any_io_executor runtime;
    boost::asio::any_io_executor blocking;
};

// Everything the control actor owns: the sessions with their keys, queues and caches. Lives on
// the actor's task alone, so nothing here is locked; work that must not hold up the task runs
// elsewhere and comes back through the inbox.
class ControlActorState {
public:
    using Error = PortableGameStreamControlActorError;
    using Result = std::expected<void, Error>;
    using Endpoint = boost::asio::ip::udp::endpoint;

    // A request met for the first time: committing it records its sequence, and its input
    // ordering, as accepted.
    struct FreshRequest {
        VerifiedControlPacket packet;
        std::vector<GameStreamStatefulInputTarget> ordering_targets;
    };

    ControlActorState(ControlActorResources resources, PortableGameStreamControlActorConfig config,
                      QueueReceiver<ControlActorCommand> commands, std::shared_ptr<std::atomic<bool>> stop_flag,
                      std::shared_ptr<AsyncWakeup> wakeup);

    // The event loop, then the clean-up of every session left.
    boost::asio::awaitable<Result> run();

private:
    // Clean-ups started and not yet collected: the actor's end waits for them, within a bound.
    struct CleanupsInFlight {
        std::size_t removals = 0;
        std::size_t expiries = 0;
    };
    struct DetachedSession {
        std::shared_ptr<const GameStreamSessionCapability> capability;
        std::expected<void, AuthenticatedGameStreamPeerError> peer_cells;
    };

    // control_actor_loop.cpp
    boost::asio::awaitable<Result> run_loop();
    enum class LoopStep { Served, Idle, Finished };
    // Serves the first ready source in priority order.
    boost::asio::awaitable<std::expected<LoopStep, Error>> serve_ready_source(std::span<std::uint8_t> buffer,
                                                                              ControlActorTime& next_tick);

    // control_actor_commands.cpp
    void handle_command(ControlActorCommand command);
    std::expected<GameStreamSessionId, Error> register_session(PortableGameStreamControlSession record);
    Result purge_tombstones(ControlActorTime now);
    ActiveControlSession* find_session(GameStreamSessionId session_id);

    // datagram_intake.cpp
    boost::asio::awaitable<Result> process_datagram(std::span<const std::uint8_t> datagram, Endpoint source,
                                                    SourceRoute route);
    boost::asio::awaitable<Result> process_duplicate(VerifiedControlPacket packet, Endpoint source, SourceRoute route);
    boost::asio::awaitable<Result> process_fresh_control(VerifiedControlPacket packet, Endpoint source,
                                                         SourceRoute route);
    boost::asio::awaitable<Result> process_first_request(VerifiedControlPacket packet, GameStreamControlMessage message,
                                                         Endpoint source, SourceRoute route);

    // request_routing.cpp: answers the request at once or queues its operation; a fresh
    // request is committed on the way, a retransmission is not.
    boost::asio::awaitable<Result> route_disposition(GameStreamSessionId session_id,
                                                     GameStreamControlDisposition disposition,
                                                     std::optional<GameStreamInputEvent> input,
                                                     std::optional<FreshRequest> fresh, Endpoint source,
                                                     SourceRoute route);
    Result queue_input(ActiveControlSession& session, std::uint32_t sequence, std::optional<GameStreamInputEvent> input,
                       std::optional<FreshRequest>& fresh, const Endpoint& source, const SourceRoute& route);
    boost::asio::awaitable<Result> answer_superseded_quality(GameStreamSessionId session_id,
                                                             GameStreamControlDisposition::Quality quality,
                                                             std::uint32_t sequence, std::optional<FreshRequest> fresh,
                                                             Endpoint source, SourceRoute route);
    Result queue_actor_request(ActiveControlSession& session, GameStreamControlDisposition disposition,
                               std::optional<FreshRequest>& fresh, const Endpoint& source, const SourceRoute& route);
    Result accept_terminate(ActiveControlSession& session, GameStreamControlDisposition disposition,
                            std::optional<FreshRequest>& fresh, const Endpoint& source, const SourceRoute& route);

    // operation_start.cpp
    void start_next_actor_operation(GameStreamSessionId session_id);
    void start_next_input_operation(GameStreamSessionId session_id);
    // Protects the answer, caches its plaintext and sends it.
    boost::asio::awaitable<Result> commit_response(GameStreamSessionId session_id, std::uint32_t sequence,
                                                   std::vector<std::uint8_t> plaintext, Endpoint destination,
                                                   std::optional<SourceRoute> route);
    std::expected<std::vector<std::uint8_t>, Error> protect(GameStreamSessionId session_id,
                                                            std::span<const std::uint8_t> plaintext) const;
    boost::asio::awaitable<Result> send(std::vector<std::uint8_t> datagram, Endpoint destination,
                                        std::optional<SourceRoute> route);

    // operation_completions.cpp
    boost::asio::awaitable<Result> finish_actor_operation(ActorOperationCompletion completion);
    boost::asio::awaitable<Result> finish_input_operation(InputOperationCompletion completion);

    // session_departures.cpp
    DetachedSession detach_session(GameStreamSessionId session_id);
    void begin_remove(GameStreamSessionId session_id, RemoveSessionReply reply);
    void expire_inactive_sessions(ControlActorTime now);
    void finish_removal(CleanupOperationCompletion completion);
    void finish_expiry(ExpiredSessionCleanupCompletion completion);
    boost::asio::awaitable<Result> cleanup_all();

    ControlActorResources resources_;
    PortableGameStreamControlActorConfig config_;
    QueueReceiver<ControlActorCommand> commands_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::shared_ptr<ControlActorInbox> inbox_;
    GameStreamControlAuth auth_;
    std::unordered_map<GameStreamSessionId, ActiveControlSession> sessions_;
    std::unordered_set<GameStreamSessionId> retiring_;
    std::uint64_t registration_generation_ = 1;
    CleanupsInFlight in_flight_;
};

}  // namespace lumaris::service
