#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/async_clock.hpp"
#include "async/async_guarded.hpp"
#include "async/async_semaphore.hpp"
#include "async/oneshot.hpp"
#include "clock.hpp"
#include "gamestream_backend.hpp"
#include "gamestream_control_actor/control_actor_config.hpp"
#include "gamestream_control_actor/control_handler.hpp"
#include "gamestream_host_runtime/backend_session_input.hpp"
#include "gamestream_host_runtime/cleanup_step.hpp"
#include "gamestream_host_runtime/host_start_info.hpp"
#include "gamestream_host_runtime/launch_session_setup.hpp"
#include "gamestream_host_runtime/nvhttp_direct_control.hpp"
#include "gamestream_host_runtime/nvhttp_limits.hpp"
#include "gamestream_host_runtime/recovery_latch.hpp"
#include "gamestream_host_runtime/runtime_error.hpp"
#include "gamestream_host_runtime/runtime_state.hpp"
#include "gamestream_host_runtime/upnp_lease.hpp"
#include "gamestream_session_guard/launch_token.hpp"
#include "gamestream_transport/media_punch_loop.hpp"
#include "gamestream_transport/port_block.hpp"
#include "gamestream_transport/stun_discovery.hpp"
#include "secret_string.hpp"

namespace lumaris::service {

// How a host binds and what it runs with. The defaults are the host's own; tests narrow them
// to loopback and to STUN servers of their own.
struct PortableGameStreamHostRuntimeOptions {
    std::vector<PortBlock> candidate_blocks = candidate_port_blocks();
    StunSetting stun = DefaultStunServers{};
    StunRetryPolicy stun_retry{};
    boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
    PortableGameStreamControlActorConfig control_actor{};
    NvHttpTimeLimits nvhttp{};
    // How long a clean-up waits for any one of its steps before it goes on without it.
    std::chrono::milliseconds cleanup_step_limit{5000};
};

// Where the runtime runs and what it reaches besides the backend.
struct PortableGameStreamHostRuntimeEnvironment {
    // The asynchronous runtime: every operation and task of the host runs here.
    boost::asio::any_io_executor executor;
    // The blocking pool: UPnP work and the control actor's input and guard calls.
    boost::asio::any_io_executor blocking;
    std::shared_ptr<const Clock> clock;                 // the system clocks when empty
    std::shared_ptr<AsyncClock> actor_clock;            // the control actor's; the steady clock when empty
    std::shared_ptr<AsyncClock> cleanup_clock;          // bounds clean-up steps; the steady clock when empty
    RandomSource random;                                // session keys; the operating system's when empty
    std::shared_ptr<GameStreamUpnpMapper> upnp;         // none: UPnP is unavailable
    std::shared_ptr<LaunchSessionSetup> session_setup;  // the real steps when empty
};

// What `authorize` gives the application: a one-time launch token for the viewer. The token is
// wiped when the grant goes.
struct PortableGameStreamLaunchGrantWire {
    SecretString launch_token;
    std::string host_id;
    std::string viewer_id;
    std::int64_t expires_at_ms = 0;
};

// What a display selection did: the display, its size once selected, and whether a launched
// session's capture restarted for it (never for a viewer that has not launched).
struct GameStreamDisplaySelection {
    std::uint32_t display_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool restarted = false;

    friend bool operator==(const GameStreamDisplaySelection&, const GameStreamDisplaySelection&) = default;
};

// A copy of the running host's books, for diagnostics and tests.
struct HostRuntimeInspection {
    struct Session {
        std::string viewer_id;
        std::optional<RuntimeSessionMaterial> material;
        SessionMediaOutput media;
        bool keyframe_pacing = false;
        GameStreamStreamParameters stream;  // the capture's current parameters
    };

    std::uint64_t instance = 0;
    std::optional<std::string> host_id;
    std::map<GameStreamSessionId, Session> active_sessions;
    std::set<GameStreamSessionId> cleanups_in_flight;
    std::set<GameStreamSessionId> recovery_latches;
    std::set<std::string, std::less<>> pending_displays;
    std::set<std::string, std::less<>> capture_cursor;
    std::shared_ptr<GameStreamSessionGuard> guard;
    std::shared_ptr<PortableGameStreamProtocolCore> protocol;
    std::optional<PortableGameStreamControlActorClient> control_client;
    std::shared_ptr<const PortableGameStreamTransport> transport;
};

// The lifecycle owner of the process's one GameStream-compatible host: starts and stops it on a
// free port block, authorises viewers, turns admitted launches into streaming sessions (or rolls
// them back whole) and dismantles sessions and the host in a fixed order. Shared; the tasks it
// spawns hold it weakly.
//
// Lock order: `operation_lock_`, then `state_` (both asynchronous), then the protocol core's and
// then the session guard's state. Operations that change a running host take both; snapshots
// and the host's own tasks take `state_` alone and recognise their host by its instance.
class PortableGameStreamHostRuntime final : public NvHttpDirectControl,
                                            public GameStreamMediaPeerBinder,
                                            public std::enable_shared_from_this<PortableGameStreamHostRuntime> {
public:
    using Error = PortableGameStreamRuntimeError;
    template <typename T>
    using Result = std::expected<T, Error>;
    using CleanupReply = OneshotReceiver<Result<void>>;

    static std::shared_ptr<PortableGameStreamHostRuntime> create(std::shared_ptr<GameStreamBackend> backend,
                                                                 PortableGameStreamHostRuntimeEnvironment environment,
                                                                 PortableGameStreamHostRuntimeOptions options = {});

    // Idempotent while running: answers the current snapshot.
    boost::asio::awaitable<Result<PortableGameStreamHostStartInfo>> start(std::string server_name);
    // Waits for the host's clean-up; succeeds at once on a stopped host.
    boost::asio::awaitable<Result<void>> stop();
    boost::asio::awaitable<Result<PortableGameStreamHostStartInfo>> registration_snapshot();

    boost::asio::awaitable<Result<PortableGameStreamLaunchGrantWire>> authorize(std::string viewer_id,
                                                                                std::string host_id,
                                                                                bool capture_cursor);
    // A no-op unless a host runs; cleans the viewer's sessions up before it returns.
    boost::asio::awaitable<Result<void>> revoke(std::string viewer_id);
    // The viewers holding a usable admission or a verified session, in byte order.
    boost::asio::awaitable<Result<std::vector<std::string>>> session_snapshot();

    // Runs one parsed NVHTTP request against the running host; `expected_instance` is the
    // instance that accepted a direct connection, none for a relayed request.
    boost::asio::awaitable<Result<PortableNvHttpResponse>> handle_parsed_control(
        PortableNvHttpRequest request, NvHttpRequestOrigin origin, std::optional<std::uint64_t> expected_instance);
    // Runs an NVHTTP request that the service relayed for an authenticated viewer. An unknown
    // path or an invalid query is answered with its XML error without reaching the host.
    boost::asio::awaitable<Result<PortableNvHttpResponse>> handle_signaling_control(std::string viewer_id,
                                                                                    std::string path,
                                                                                    NvHttpQuery query);
    // Moves a launched viewer's capture to the display, or records the choice for the launch of
    // a viewer that proves its admission with its launch token.
    boost::asio::awaitable<Result<GameStreamDisplaySelection>> set_viewer_display(
        std::string viewer_id, std::optional<SecretString> launch_token, std::uint32_t display_id);

    boost::asio::awaitable<std::expected<PortableNvHttpResponse, std::string>> handle_direct_control(
        PortableNvHttpRequest request, boost::asio::ip::address peer_ip, std::uint64_t expected_instance) override;

    boost::asio::awaitable<std::expected<void, std::string>> bind_media_peer(std::uint64_t host_instance,
                                                                             GameStreamSessionId session,
                                                                             GameStreamUdpChannel channel,
                                                                             boost::asio::ip::udp::endpoint source,
                                                                             SourceRoute local_route) override;

    // What the control actor asks of the host (through `control_handler()`).
    std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId session_id, bool idr_request);
    boost::asio::awaitable<PortableGameStreamControlHandler::OperationResult> commit_actor_operation(
        GameStreamSessionId session_id, GameStreamControlDisposition operation, ControlSessionAlive alive,
        std::uint64_t alive_epoch);
    boost::asio::awaitable<std::expected<void, GameStreamBackendError>> retire_inactive_session(
        std::shared_ptr<const GameStreamSessionCapability> capability);

    // The per-session recovery registry. Replaced and removed latches are released, not stopped.
    void install_recovery(GameStreamSessionId session_id, std::shared_ptr<RecoveryLatch> latch);
    // Without an id, every latch.
    void clear_recovery(std::optional<GameStreamSessionId> session_id);

    // The clean-ups run as tasks of their own and answer once; a dropped receiver does not
    // stop them.
    Result<CleanupReply> spawn_host_cleanup(std::unique_ptr<RunningHost> host);
    Result<CleanupReply> spawn_session_cleanup(GameStreamSessionId session_id, ActiveRuntimeSession session,
                                               std::shared_ptr<PortableGameStreamProtocolCore> protocol,
                                               std::optional<PortableGameStreamControlActorClient> control_client,
                                               std::uint64_t instance);
    boost::asio::awaitable<Result<void>> supervise_session_cleanup(
        GameStreamSessionId session_id, ActiveRuntimeSession session,
        std::shared_ptr<PortableGameStreamProtocolCore> protocol,
        std::optional<PortableGameStreamControlActorClient> control_client, std::uint64_t instance);

    // Nothing unless a host runs.
    boost::asio::awaitable<std::optional<HostRuntimeInspection>> inspect();

    const boost::asio::any_io_executor& executor() const { return environment_.executor; }

private:
    PortableGameStreamHostRuntime(std::shared_ptr<GameStreamBackend> backend,
                                  PortableGameStreamHostRuntimeEnvironment environment,
                                  PortableGameStreamHostRuntimeOptions options);

    Result<PortableGameStreamHostStartInfo> refresh_registration_snapshot(RunningHost& host);
    boost::asio::awaitable<Result<std::unique_ptr<RunningHost>>> build_host(std::string server_name);
    void spawn_host_tasks(RunningHost& host, std::vector<ShutdownReceiver> receivers);

    boost::asio::awaitable<Result<void>> cleanup_running_host(std::unique_ptr<RunningHost> host);
    boost::asio::awaitable<Result<void>> cleanup_detached_session(
        GameStreamSessionId session_id, ActiveRuntimeSession session,
        std::shared_ptr<PortableGameStreamProtocolCore> protocol,
        std::optional<PortableGameStreamControlActorClient> control_client);
    boost::asio::awaitable<void> finish_session_cleanup(std::uint64_t instance, GameStreamSessionId session_id,
                                                        bool succeeded);
    CleanupStepLimit cleanup_step_limit() const {
        return {.clock = environment_.cleanup_clock, .limit = options_.cleanup_step_limit};
    }

    // Both runtime locks, with the running host and the session an actor operation works on;
    // released state first.
    struct ControlSessionLocks {
        AsyncMutex::Guard operation;
        AsyncGuarded<HostRuntimeState>::Lock state;
        RunningHost* host;
        ActiveRuntimeSession* session;
    };
    using ControlResult = PortableGameStreamControlHandler::OperationResult;

    boost::asio::awaitable<std::expected<ControlSessionLocks, GameStreamBackendError>> lock_control_session(
        GameStreamSessionId session_id, const ControlSessionAlive& alive);
    ControlResult display_modes_response() const;
    boost::asio::awaitable<ControlResult> set_display_mode_authorized(GameStreamSessionId session_id,
                                                                      GameStreamDimensions requested,
                                                                      ControlSessionAlive alive);
    boost::asio::awaitable<ControlResult> terminate_from_control(GameStreamSessionId session_id,
                                                                 ControlSessionAlive alive);
    boost::asio::awaitable<ControlResult> apply_quality(GameStreamSessionId session_id,
                                                        GameStreamControlDisposition::Quality request,
                                                        ControlSessionAlive alive);

    boost::asio::awaitable<PortableNvHttpResponse> launch_locked(RunningHost& host, NvHttpQuery query,
                                                                 const NvHttpRequestOrigin& origin);
    PortableNvHttpResponse punch_locked(RunningHost& host, const NvHttpQuery& query, const NvHttpRequestOrigin& origin);

    std::shared_ptr<GameStreamBackend> backend_;
    std::shared_ptr<BackendSessionInput> input_;
    PortableGameStreamHostRuntimeEnvironment environment_;
    PortableGameStreamHostRuntimeOptions options_;
    std::shared_ptr<PortableGameStreamControlHandler> control_handler_;

    AsyncMutex operation_lock_;
    AsyncGuarded<HostRuntimeState> state_;
    std::atomic<std::uint64_t> next_instance_{1};
    std::atomic<std::uint64_t> next_registration_generation_{1};
    std::mutex recovery_mutex_;
    std::unordered_map<GameStreamSessionId, std::shared_ptr<RecoveryLatch>> recovery_latches_;
};

}  // namespace lumaris::service
