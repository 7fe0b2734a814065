/*
 * Starts and stops the GameStream host, of which the runtime's state holds at most one. A start
 * builds the host in steps, from capability check through sockets, control actor and port mapping
 * to registration data, and publishes it only when complete and with its tasks spawned. Both calls
 * take the operation lock before the state lock, and the phase decides what they may do. A stop
 * takes the host out under the locks, lets them go and then waits for the clean-up.
 */
#include <algorithm>

#include "gamestream_host_runtime/host_runtime.hpp"
#include "gamestream_host_runtime/nvhttp_listener.hpp"
#include "gamestream_transport/stun_keepalive.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using RuntimeError = PortableGameStreamRuntimeError;
using RuntimeErrorKind = PortableGameStreamRuntimeError::Kind;

namespace {

// One shutdown receiver is made per task, and spawn_host_tasks picks them by index 0 to 3. A fifth
// task needs this raised to 5, or it would read past the end of the vector.
constexpr std::size_t kHostTasks = 4;

// Undoes a start that built its host but could not publish it.
asio::awaitable<PortableGameStreamHostRuntime::Result<void>> unwind_unpublished_host(
    std::unique_ptr<RunningHost> host) {
    // Carries only the control actor's failure. The port mapping is released even when the actor
    // did not stop, and nothing about that release is reported.
    PortableGameStreamHostRuntime::Result<void> result;
    if (host->control_actor) {
        auto actor = std::move(*host->control_actor);
        host->control_actor.reset();
        if (auto stopped = co_await std::move(actor).stop(); !stopped) {
            result = std::unexpected(RuntimeError::control_actor(stopped.error()));
        }
    }
    if (auto lease = std::move(host->upnp_lease)) co_await lease->release();
    co_return result;
}

}  // namespace

asio::awaitable<PortableGameStreamHostRuntime::Result<PortableGameStreamHostStartInfo>>
PortableGameStreamHostRuntime::start(std::string server_name) {
    if (!is_valid_gamestream_server_name(server_name))
        co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::InvalidServerName));
    // Held until the start returns, so a second start or a stop waits its turn. The phase stays
    // Stopped during the build; this lock is what keeps two builds apart.
    auto operation = co_await operation_lock_.lock();
    {
        auto state = co_await state_.lock();
        if (state->phase == HostRuntimeState::Phase::Transitioning) {
            co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::AlreadyTransitioning));
        }
        // Starting a running host succeeds with refreshed data; the name passed in was checked but
        // is not applied.
        if (auto* host = state->running()) co_return refresh_registration_snapshot(*host);
    }

    // The state lock is free during the build, so a call that needs only that lock, such as
    // session_snapshot, is not held up by slow network steps.
    auto built = co_await build_host(std::move(server_name));
    if (!built) co_return std::unexpected(std::move(built.error()));
    auto host = std::move(*built);
    std::vector<ShutdownReceiver> receivers;
    for (std::size_t k = 0; k < kHostTasks; ++k) receivers.push_back(host->shutdown.subscribe(environment_.executor));

    auto state = co_await state_.lock();
    // The state was unlocked during the build, so the phase is read again. If it has left Stopped,
    // the new host is dropped, and the state lock goes first because the unwinding suspends.
    if (state->phase != HostRuntimeState::Phase::Stopped) {
        state.unlock();
        auto unwound = co_await unwind_unpublished_host(std::move(host));
        if (!unwound) co_return std::unexpected(std::move(unwound.error()));
        co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::AlreadyTransitioning));
    }
    // Published and given its tasks at once, so no one sees a running host without them.
    spawn_host_tasks(*host, std::move(receivers));
    auto snapshot = host->start_info;
    state->phase = HostRuntimeState::Phase::Running;
    state->host = std::move(host);
    co_return snapshot;
}

asio::awaitable<PortableGameStreamHostRuntime::Result<std::unique_ptr<RunningHost>>>
PortableGameStreamHostRuntime::build_host(std::string server_name) {
    const auto capabilities = backend_->capabilities();
    if (std::ranges::find(capabilities.codecs, GsVideoCodec::H264) == capabilities.codecs.end() ||
        !capabilities.system_audio) {
        co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::MissingCapabilities));
    }
    // The host runs only where viewers can reach it; with a given address, that address.
    if (!(options_.bind_address.is_v4() && !options_.bind_address.is_unspecified())) {
        // A specific IPv4 bind address skips this test; the unspecified one or an IPv6 address
        // goes through it. Only success counts here, as the address used later comes from the
        // bound transport's route.
        if (auto local = discover_advertisable_local_ipv4(); !local)
            co_return std::unexpected(RuntimeError::host(local.error()));
    }

    TransportConfig config{.candidate_blocks = options_.candidate_blocks,
                           .stun = options_.stun,
                           .stun_retry = options_.stun_retry,
                           .bind_address = options_.bind_address};
    auto transport = co_await PortableGameStreamTransport::bind(std::move(config));
    if (!transport) co_return std::unexpected(RuntimeError::host(transport.error()));
    const auto local_ip = (*transport)->source_route.local_ip;

    auto guard = GameStreamSessionGuard::with_limits(input_, {.clock = environment_.clock});
    auto actor = PortableGameStreamControlActor::spawn((*transport)->control_socket, guard, control_handler_,
                                                       options_.control_actor,
                                                       {.executor = environment_.executor,
                                                        .blocking = environment_.blocking,
                                                        .input = input_,
                                                        .clock = environment_.actor_clock});
    // Up to here a failure leaves no actor to stop. Once the actor exists, an early return has to
    // go through unwind_unpublished_host first.
    if (!actor) co_return std::unexpected(RuntimeError::control_actor(actor.error()));
    auto client = actor->client();
    auto host = std::unique_ptr<RunningHost>(new RunningHost{
        .server_name = std::move(server_name),
        .control_actor = std::move(*actor),
        .transport = std::move(*transport),
        .guard = std::move(guard),
        .control_client = std::move(client),
    });
    const auto instance = take_counter(next_instance_);
    if (!instance) {
        co_await unwind_unpublished_host(std::move(host));
        co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::AlreadyTransitioning));
    }
    host->instance = *instance;

    // The mapping needs the ports the sockets really got, since the options give only candidate
    // blocks to choose from.
    const auto& locals = host->transport;
    const PortBlock bound{.nvhttp_tcp = locals->listener_local.port(),
                          .video_udp = locals->video_local.port(),
                          .control_udp = locals->control_local.port(),
                          .audio_udp = locals->audio_local.port()};
    host->upnp_lease = co_await map_gamestream_ports(environment_.upnp, bound, local_ip);
    // Endpoints and generation come from one reading of the lease, so the published addresses and
    // the recorded generation belong together.
    const auto publication = live_upnp_publication(host->upnp_lease.get());
    const auto generation = take_counter(next_registration_generation_);
    if (!generation) {
        co_await unwind_unpublished_host(std::move(host));
        co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::AlreadyTransitioning));
    }
    host->published_upnp = publication.endpoints;
    host->upnp_generation = publication.generation;
    host->registration_generation = *generation;
    host->start_info =
        build_start_info(local_ip, transport_addresses(*host->transport),
                         host->transport->tls_identity->certificate_sha256(), publication.endpoints, *generation);
    co_return host;
}

void PortableGameStreamHostRuntime::spawn_host_tasks(RunningHost& host, std::vector<ShutdownReceiver> receivers) {
    const auto& executor = environment_.executor;
    // The runtime's state owns the host and the host owns these tasks, so a strong reference here
    // would form a cycle and keep the runtime alive.
    const std::weak_ptr<PortableGameStreamHostRuntime> self = weak_from_this();
    // The instance number tells this host from a later one, so that handle_parsed_control and
    // bind_media_peer can refuse work meant for a host that has been replaced.
    host.tasks.push_back(SpawnedTask::spawn(
        executor, run_nvhttp_listener(self, host.transport, host.instance, std::move(receivers[0]), options_.nvhttp)));
    host.tasks.push_back(
        SpawnedTask::spawn(executor, run_media_punch_loop(self, host.instance, host.transport->video_socket,
                                                          GameStreamUdpChannel::Video, std::move(receivers[1]))));
    host.tasks.push_back(
        SpawnedTask::spawn(executor, run_media_punch_loop(self, host.instance, host.transport->audio_socket,
                                                          GameStreamUdpChannel::Audio, std::move(receivers[2]))));
    host.tasks.push_back(
        SpawnedTask::spawn(executor, run_stun_keepalive_loop(host.transport, std::move(receivers[3]))));
}

asio::awaitable<PortableGameStreamHostRuntime::Result<void>> PortableGameStreamHostRuntime::stop() {
    std::unique_ptr<RunningHost> host;
    {
        auto operation = co_await operation_lock_.lock();
        auto state = co_await state_.lock();
        switch (state->phase) {
            case HostRuntimeState::Phase::Stopped:
                co_return Result<void>{};
            case HostRuntimeState::Phase::Transitioning:
                co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::AlreadyTransitioning));
            case HostRuntimeState::Phase::Running:
                // The host is taken and the phase changed under one hold of the state lock. A
                // start or stop arriving during the clean-up then gets AlreadyTransitioning; stop
                // itself does not set the phase back to Stopped.
                host = std::move(state->host);
                state->phase = HostRuntimeState::Phase::Transitioning;
                break;
        }
    }
    auto reply = spawn_host_cleanup(std::move(host));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Two results are nested: the outer one fails when no answer arrived, the inner one is the
    // clean-up's own outcome.
    auto result = co_await reply->receive();
    if (!result)
        co_return std::unexpected(RuntimeError::task_failed("host cleanup supervisor exited without a result"));
    co_return std::move(*result);
}

}  // namespace lumaris::service
