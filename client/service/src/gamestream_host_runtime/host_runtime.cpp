/*
 * Builds the host runtime and serves its smaller operations: the registration snapshot, the
 * per-session recovery latches, direct control requests and a diagnostic copy of the books. The
 * snapshot and the inspection first await the state lock and then look whether a host runs, so a
 * stopped host gives an error or nothing. The recovery registry has a mutex of its own, which lets
 * the synchronous keyframe request reach a latch without the state lock; where both are held, the
 * state lock comes first.
 */
#include "gamestream_host_runtime/host_runtime.hpp"

#include "gamestream_host_runtime/runtime_control_handler.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using RuntimeError = PortableGameStreamRuntimeError;

std::shared_ptr<PortableGameStreamHostRuntime> PortableGameStreamHostRuntime::create(
    std::shared_ptr<GameStreamBackend> backend, PortableGameStreamHostRuntimeEnvironment environment,
    PortableGameStreamHostRuntimeOptions options) {
    // Only these three are filled in here; an empty `actor_clock`, `random` or `upnp` is passed on
    // as it is.
    if (!environment.clock) environment.clock = system_clock();
    if (!environment.cleanup_clock) environment.cleanup_clock = steady_async_clock();
    if (!environment.session_setup) environment.session_setup = std::make_shared<LaunchSessionSetup>();
    // The constructor is private, which rules out std::make_shared.
    auto runtime = std::shared_ptr<PortableGameStreamHostRuntime>(
        new PortableGameStreamHostRuntime(std::move(backend), std::move(environment), std::move(options)));
    // The handler takes a shared pointer to the runtime, which exists only once construction has
    // ended, so the constructor could not make it.
    runtime->control_handler_ = std::make_shared<RuntimeControlHandler>(runtime);
    return runtime;
}

// `input_` is built from the member `backend_`, as the parameter has been moved from by then; this
// relies on `backend_` being declared before `input_`.
PortableGameStreamHostRuntime::PortableGameStreamHostRuntime(std::shared_ptr<GameStreamBackend> backend,
                                                             PortableGameStreamHostRuntimeEnvironment environment,
                                                             PortableGameStreamHostRuntimeOptions options)
    : backend_(std::move(backend)),
      input_(std::make_shared<BackendSessionInput>(backend_)),
      environment_(std::move(environment)),
      options_(std::move(options)) {}

asio::awaitable<PortableGameStreamHostRuntime::Result<PortableGameStreamHostStartInfo>>
PortableGameStreamHostRuntime::registration_snapshot() {
    auto state = co_await state_.lock();
    auto* host = state->running();
    if (!host) co_return std::unexpected(RuntimeError::of(RuntimeError::Kind::NotRunning));
    co_return refresh_registration_snapshot(*host);
}

// Rewrites the host in place, so the caller must hold the state lock. While the UPnP publication
// stays the same, the stored start info and its registration generation are returned unchanged.
PortableGameStreamHostRuntime::Result<PortableGameStreamHostStartInfo>
PortableGameStreamHostRuntime::refresh_registration_snapshot(RunningHost& host) {
    const auto publication = live_upnp_publication(host.upnp_lease.get());
    // Either difference is enough: a recorded generation of 3 against a live 4 forces a rebuild
    // even if the endpoints are equal.
    if (publication.generation != host.upnp_generation || publication.endpoints != host.published_upnp) {
        // Taken before any field changes, so that a refusal leaves the host's records as they were
        // and the next call sees the difference again.
        const auto generation = take_counter(next_registration_generation_);
        if (!generation) return std::unexpected(RuntimeError::of(RuntimeError::Kind::AlreadyTransitioning));
        host.upnp_generation = publication.generation;
        host.published_upnp = publication.endpoints;
        host.registration_generation = *generation;
        host.start_info =
            build_start_info(host.start_info.local_ip, transport_addresses(*host.transport),
                             host.transport->tls_identity->certificate_sha256(), publication.endpoints, *generation);
    }
    return host.start_info;
}

// Installing for a session that already has a latch replaces it. The latch must not be null, since
// latch_idr calls it without a check.
void PortableGameStreamHostRuntime::install_recovery(GameStreamSessionId session_id,
                                                     std::shared_ptr<RecoveryLatch> latch) {
    // Declared before the lock and so destroyed after it: if this is the last reference to the old
    // latch, its destructor runs with the mutex released.
    std::shared_ptr<RecoveryLatch> replaced;
    std::lock_guard lock(recovery_mutex_);
    auto& slot = recovery_latches_[session_id];
    replaced = std::exchange(slot, std::move(latch));
}

void PortableGameStreamHostRuntime::clear_recovery(std::optional<GameStreamSessionId> session_id) {
    // Outlives the lock for the same reason as in install_recovery: the latches are let go only
    // after the mutex is.
    std::unordered_map<GameStreamSessionId, std::shared_ptr<RecoveryLatch>> removed;
    std::lock_guard lock(recovery_mutex_);
    if (!session_id) {
        for (auto it = recovery_latches_.begin(); it != recovery_latches_.end();) {
            // The iterator steps on before its old node is extracted, because extraction
            // invalidates iterators to that node alone.
            removed.insert(recovery_latches_.extract(it++));
        }
        return;
    }
    // An id with no latch yields an empty node handle, so clearing twice does nothing.
    if (auto node = recovery_latches_.extract(*session_id)) removed.insert(std::move(node));
}

// Both values of the flag lead to the same request on the latch.
std::expected<void, GameStreamBackendError> PortableGameStreamHostRuntime::latch_idr(GameStreamSessionId session_id,
                                                                                     bool) {
    std::lock_guard lock(recovery_mutex_);
    const auto found = recovery_latches_.find(session_id);
    if (found == recovery_latches_.end()) {
        return std::unexpected(GameStreamBackendError::capture_failed("GameStream capture recovery is unavailable"));
    }
    // Runs with the mutex held, so the latch cannot be removed meanwhile. It must not call back
    // into the registry, as std::mutex is not recursive.
    found->second->request();
    return {};
}

asio::awaitable<std::expected<PortableNvHttpResponse, std::string>>
PortableGameStreamHostRuntime::handle_direct_control(PortableNvHttpRequest request, asio::ip::address peer_ip,
                                                     std::uint64_t expected_instance) {
    NvHttpRequestOrigin origin = NvHttpDirectOrigin{peer_ip};
    auto handled = co_await handle_parsed_control(std::move(request), std::move(origin), expected_instance);
    // The interface carries errors as text, so the error's kind ends here and only its message
    // goes on.
    if (!handled) co_return std::unexpected(handled.error().message());
    co_return std::move(*handled);
}

// The books are copied under the state lock, but the shared pointers in the result refer to the
// live objects and keep them alive for as long as the inspection is held.
asio::awaitable<std::optional<HostRuntimeInspection>> PortableGameStreamHostRuntime::inspect() {
    auto state = co_await state_.lock();
    const auto* host = state->running();
    if (!host) co_return std::nullopt;
    HostRuntimeInspection inspection{.instance = host->instance,
                                     .host_id = host->host_id,
                                     .cleanups_in_flight = host->cleanups_in_flight,
                                     .guard = host->guard,
                                     .protocol = host->protocol,
                                     .control_client = host->control_client,
                                     .transport = host->transport};
    for (const auto& [id, session] : host->active_sessions) {
        // A session without a capture is still listed, with the values of a default demand as its
        // stream.
        const auto demand = session.capture ? session.capture->demand() : GameStreamCaptureDemand{};
        inspection.active_sessions.emplace(
            id, HostRuntimeInspection::Session{.viewer_id = session.viewer_id,
                                               .material = session.material,
                                               .media = session.media,
                                               .keyframe_pacing = session.keyframe_pacing,
                                               .stream = {.width = demand.width,
                                                          .height = demand.height,
                                                          .frame_rate = demand.fps,
                                                          .bitrate_kbps = demand.bitrate_kbps,
                                                          .codec = demand.codec}});
    }
    for (const auto& [viewer, entry] : host->pending_displays) inspection.pending_displays.insert(viewer);
    for (const auto& [viewer, flag] : host->capture_cursor) inspection.capture_cursor.insert(viewer);
    // Taken after the last co_await, so that this blocking mutex is not held across a suspension.
    std::lock_guard lock(recovery_mutex_);
    for (const auto& [id, latch] : recovery_latches_) inspection.recovery_latches.insert(id);
    co_return inspection;
}

}  // namespace lumaris::service
