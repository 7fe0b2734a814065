/*
 * Decides which viewers may launch on the running host. Authorizing binds the host to a host
 * identity, creating the protocol core when needed, and issues a launch admission with a limited
 * life. Revoking withdraws a viewer's admission entries and moves its sessions out under the
 * locks, then cleans them up without the locks. The snapshot lists viewers that have a pending
 * admission or a live session, by comparing the host's sessions with the guard's books.
 */
#include <algorithm>
#include <utility>

#include "gamestream_host_runtime/host_runtime.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using RuntimeError = PortableGameStreamRuntimeError;
using RuntimeErrorKind = PortableGameStreamRuntimeError::Kind;

namespace {

constexpr char kLogTarget[] = "lumaris_service::gamestream_host_runtime";
// Added to the wall clock in authorize, so an admission issued at 12:00:00 expires at 12:01:00.
constexpr auto kLaunchAdmissionLifetime = std::chrono::seconds(60);

// The server description a new host identity is published with.
PortableGameStreamProtocolConfig protocol_config(const RunningHost& host, const GameStreamBackend& backend,
                                                 const std::string& host_id) {
    const auto capabilities = backend.capabilities();
    PortableGameStreamProtocolConfig config{
        .host_id = host_id,
        .hostname = host.server_name,
        .uniqueid = host_id,
        .encoder_name = capabilities.encoder_name,
        .codecs = capabilities.codecs,
        .https_port = host.transport->listener_local.port(),
        .local_ip = host.start_info.local_ip,
        .quality_control_version = static_cast<std::uint8_t>(capabilities.quality_control_v3 ? 3 : 1),
    };
    // If the modes cannot be read, or none is marked current, the display size keeps the config's
    // defaults and the identity is still published.
    if (const auto modes = backend.display_modes()) {
        const auto current = std::ranges::find_if(*modes, [](const auto& mode) { return mode.current; });
        if (current != modes->end()) {
            config.display_width = current->width;
            config.display_height = current->height;
        }
    }
    return config;
}

}  // namespace

asio::awaitable<PortableGameStreamHostRuntime::Result<PortableGameStreamLaunchGrantWire>>
PortableGameStreamHostRuntime::authorize(std::string viewer_id, std::string host_id, bool capture_cursor) {
    auto operation = co_await operation_lock_.lock();
    auto state = co_await state_.lock();
    auto* host = state->running();
    if (!host) co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));

    auto config = protocol_config(*host, *backend_, host_id);
    // Copied before the identity is replaced below, since the later comparison needs the old
    // value.
    const auto previous = host->host_id;
    const bool busy = !host->active_sessions.empty() || !host->cleanups_in_flight.empty();
    // A repeated authorize for the same identity keeps the core, and so works while sessions run.
    // Another identity is refused as long as a session is active or in clean-up.
    if (!host->protocol || host->host_id != host_id) {
        if (busy) co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::SessionBusy));
        // The new core is created before the old one is stopped, so a failure here leaves the old
        // identity working.
        auto core = PortableGameStreamProtocolCore::create(std::move(config), host->guard, environment_.clock);
        if (!core) co_return std::unexpected(RuntimeError::protocol(core.error()));
        // The old identity's admissions and sessions end with it; if they cannot, it stays.
        if (host->protocol) {
            if (auto stopped = host->protocol->stop_all(); !stopped)
                co_return std::unexpected(RuntimeError::protocol(stopped.error()));
        }
        host->protocol = std::move(*core);
        host->host_id = host_id;
    }
    // Cursor choices and pending displays were stored for viewers of the old identity. On the
    // first authorize there is no previous identity and nothing is cleared.
    if (previous && *previous != host_id) {
        host->capture_cursor.clear();
        host->pending_displays.clear();
        log::info(kLogTarget, "Rebound idle portable GameStream host to the current signaling identity");
    }

    const auto expires_at = environment_.clock->wall_now() + kLaunchAdmissionLifetime;
    auto admission = host->guard->issue_launch_admission(host->protocol->config().host_id, viewer_id, expires_at);
    if (!admission) co_return std::unexpected(RuntimeError::guard(admission.error()));
    const auto token = admission->token.expose_secret();
    // Authorizing the same viewer again replaces its cursor choice and its pending display, which
    // is tied to the newest token through a digest rather than the token itself.
    host->capture_cursor.insert_or_assign(viewer_id, capture_cursor);
    host->pending_displays.insert_or_assign(viewer_id, PendingAdmissionDisplay{.token_digest = sha256_text(token)});
    co_return PortableGameStreamLaunchGrantWire{.launch_token = SecretString(token),
                                                .host_id = std::move(host_id),
                                                .viewer_id = std::move(viewer_id),
                                                .expires_at_ms = admission->expires_at_ms};
}

asio::awaitable<PortableGameStreamHostRuntime::Result<void>> PortableGameStreamHostRuntime::revoke(
    std::string viewer_id) {
    Result<void> first_failure;
    std::vector<std::pair<GameStreamSessionId, ActiveRuntimeSession>> removed;
    std::shared_ptr<PortableGameStreamProtocolCore> protocol;
    std::optional<PortableGameStreamControlActorClient> control_client;
    std::uint64_t instance = 0;
    {
        auto operation = co_await operation_lock_.lock();
        auto state = co_await state_.lock();
        auto* host = state->running();
        // With no host running there is nothing to withdraw, so this counts as success.
        if (!host) co_return Result<void>{};
        if (const auto found = host->capture_cursor.find(viewer_id); found != host->capture_cursor.end()) {
            host->capture_cursor.erase(found);
        }
        if (const auto found = host->pending_displays.find(viewer_id); found != host->pending_displays.end()) {
            host->pending_displays.erase(found);
        }
        if (host->protocol) {
            // A failure here is remembered but does not end the work: the viewer's sessions are
            // still taken out and cleaned up.
            if (auto revoked = host->protocol->revoke_viewer(viewer_id); !revoked) {
                first_failure = std::unexpected(RuntimeError::protocol(revoked.error()));
            }
        }
        for (auto it = host->active_sessions.begin(); it != host->active_sessions.end();) {
            if (it->second.viewer_id != viewer_id) {
                ++it;
                continue;
            }
            // Marked as in clean-up under the same locks that remove it, so authorize still finds
            // the host busy and a launch still counts the slot.
            host->cleanups_in_flight.insert(it->first);
            // The iterator moves on before its node is taken out, as extracting invalidates
            // iterators to that element. With sessions of viewers A, B, A, the first and third are
            // removed and the second stays.
            auto node = host->active_sessions.extract(it++);
            removed.emplace_back(node.key(), std::move(node.mapped()));
        }
        // Copies, because the host may be stopped once the locks are free; the loop below hands
        // them to each clean-up in turn.
        protocol = host->protocol;
        control_client.emplace(host->control_client);
        instance = host->instance;
    }
    // One after another, every one of them even when an earlier one failed.
    for (auto& entry : removed) {
        auto cleaned = co_await supervise_session_cleanup(entry.first, std::move(entry.second), protocol,
                                                          control_client, instance);
        // first_failure tests true while it still holds success, so only the first error is stored
        // and later ones do not overwrite it.
        if (!cleaned && first_failure) first_failure = std::unexpected(std::move(cleaned.error()));
    }
    co_return first_failure;
}

asio::awaitable<PortableGameStreamHostRuntime::Result<std::vector<std::string>>>
PortableGameStreamHostRuntime::session_snapshot() {
    // Takes only the state lock, so a snapshot asked for while a host is being built answers
    // NotRunning at once instead of waiting for the start.
    auto state = co_await state_.lock();
    const auto* host = state->running();
    if (!host) co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));
    const auto monotonic_now = environment_.clock->monotonic_now();
    const auto wall_now = environment_.clock->wall_now();
    // The set drops duplicates and sorts: a viewer with both a pending admission and a live
    // session appears once.
    std::set<std::string, std::less<>> viewers;
    {
        // The inner block releases the guard's books before the loop below locks them again for
        // each session; holding them on would make the second lock wait for the first.
        auto books = host->guard->lock_state();
        if (!books) co_return std::unexpected(RuntimeError::guard(books.error()));
        // Taking a snapshot changes the books: expired admissions are removed first, so their
        // viewers are not listed.
        purge_expired_pending((*books)->pending, monotonic_now, wall_now);
        for (const auto& [digest, pending] : (*books)->pending) viewers.insert(pending.viewer_id);
    }
    for (const auto& [session_id, session] : host->active_sessions) {
        if (!session.material) continue;
        const auto& capability = *session.material->capability;
        auto books = host->guard->lock_state();
        if (!books) co_return std::unexpected(RuntimeError::guard(books.error()));
        // A session in the host's map is not enough. The guard must still hold an entry for its id
        // with the same capability digest, so a session the guard has dropped or replaced is left
        // out.
        const auto found = (*books)->active.find(capability.session_id);
        if (found != (*books)->active.end() &&
            digests_equal(found->second.capability_digest, sha256(capability.secret.span()))) {
            viewers.insert(session.viewer_id);
        }
    }
    co_return std::vector<std::string>(viewers.begin(), viewers.end());
}

}  // namespace lumaris::service
