/*
 * Answers the parsed NVHTTP requests of viewers: server info, launch, punch and cancel. Each is
 * checked against the running host under the operation and state locks, and the first three are
 * answered there. A cancel goes on after the locks are released: it moves the session out of the
 * host first and then waits for its clean-up. Until authorize has given the host a protocol core,
 * requests get the not-authorized answer.
 */
#include <variant>

#include "gamestream/punch.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using RuntimeError = PortableGameStreamRuntimeError;
using RuntimeErrorKind = PortableGameStreamRuntimeError::Kind;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

namespace {

constexpr char kHostRuntimeNvhttpLogTarget[] = "lumaris_service::gamestream_host_runtime";
// Sessions still being cleaned up count as well: with three active and one in clean-up, the sum is
// 4 and a further launch is refused.
constexpr std::size_t kMaxHostSessions = 4;

}  // namespace

asio::awaitable<PortableGameStreamHostRuntime::Result<PortableNvHttpResponse>>
PortableGameStreamHostRuntime::handle_parsed_control(PortableNvHttpRequest request, NvHttpRequestOrigin origin,
                                                     std::optional<std::uint64_t> expected_instance) {
    // These carry what the clean-up needs out of the locked block, since the host may be stopped
    // and gone once the locks are free.
    std::optional<GameStreamSessionId> cancelled;
    std::optional<ActiveRuntimeSession> removed;
    std::shared_ptr<PortableGameStreamProtocolCore> protocol;
    std::optional<PortableGameStreamControlActorClient> control_client;
    std::uint64_t instance = 0;
    {
        auto operation = co_await operation_lock_.lock();
        auto state = co_await state_.lock();
        auto* host = state->running();
        // Without an expected instance, whichever host is running will do; with one, a request
        // meant for an earlier host gets NotRunning.
        if (!host || (expected_instance && *expected_instance != host->instance)) {
            co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));
        }
        if (!host->protocol) co_return host_not_authorized_response();
        switch (request.endpoint) {
            case NvHttpEndpoint::ServerInfo:
                co_return host->protocol->handle_request(std::move(request), origin);
            case NvHttpEndpoint::Launch: {
                if (host->active_sessions.size() + host->cleanups_in_flight.size() >= kMaxHostSessions) {
                    co_return launch_error_response(
                        PortableGameStreamProtocolError::of(ProtocolKind::ViewerAlreadyActive));
                }
                auto query = std::move(request).into_parts().second;
                co_return co_await launch_locked(*host, std::move(query), origin);
            }
            case NvHttpEndpoint::Punch: {
                const auto query = std::move(request).into_parts().second;
                co_return punch_locked(*host, query, origin);
            }
            case NvHttpEndpoint::Cancel:
                break;
        }
        const auto query = std::move(request).into_parts().second;
        auto outcome = host->protocol->cancel_active_session(query, origin);
        if (!outcome) {
            if (outcome.error().kind() == ProtocolKind::LaunchNotAuthorized) {
                co_return unauthorized_response(NvHttpEndpoint::Cancel);
            }
            co_return error_response(outcome.error());
        }
        if (!outcome->removed) co_return unauthorized_response(NvHttpEndpoint::Cancel);
        cancelled = outcome->session_id;
        // The session leaves the active map and enters cleanups_in_flight under the same locks, so
        // the launch limit never sees its slot as free in between. If the host holds no such
        // session, there is nothing to clean up and the cancel is still accepted.
        if (auto node = host->active_sessions.extract(outcome->session_id)) {
            host->cleanups_in_flight.insert(outcome->session_id);
            removed.emplace(std::move(node.mapped()));
            protocol = host->protocol;
            control_client.emplace(host->control_client);
            instance = host->instance;
        }
    }
    // The clean-up runs without the locks, so a slow one holds up no other operation.
    if (removed) {
        auto cleaned = co_await supervise_session_cleanup(*cancelled, std::move(*removed), std::move(protocol),
                                                          std::move(control_client), instance);
        if (!cleaned) {
            // The session is already out of the active map by now, so the viewer learns of the
            // failure but the cancel is not undone.
            log::warn(kHostRuntimeNvhttpLogTarget, "Portable GameStream cancel cleanup failed: {}",
                      cleaned.error().message());
            co_return cleanup_failed_response();
        }
    }
    co_return cancel_accepted_response();
}

PortableNvHttpResponse PortableGameStreamHostRuntime::punch_locked(RunningHost& host, const NvHttpQuery& query,
                                                                   const NvHttpRequestOrigin& origin) {
    // An error from the ownership check and a plain "no" lead to the same answer.
    const auto owned = host.protocol->owns_active_session(query, origin);
    if (!owned || !*owned) return unauthorized_response(NvHttpEndpoint::Punch);
    gamestream::punch::QueryParameters lists;
    for (const std::string_view key : {"punchvideo", "punchaudio", "punchcontrol"}) {
        if (const auto value = query.find(key)) lists.emplace(key, *value);
    }
    auto targets = gamestream::punch::parse_viewer_punch_targets(lists);
    if (targets.empty()) return punch_no_targets_response();

    // The transport's own route is the fallback. A route learned with the viewer's video peer
    // replaces it, and that one route then serves the video, audio and control sockets alike.
    std::optional<SourceRoute> route = host.transport->source_route;
    const auto viewer_id = query.find("uniqueid");
    for (const auto& [session_id, session] : host.active_sessions) {
        // Without a uniqueid every session is skipped and the fallback stays. Otherwise the first
        // session of this viewer with a video cell ends the search, even if its cell has no route
        // yet.
        if (!viewer_id || session.viewer_id != *viewer_id || !session.media.video_peer_cell) continue;
        const auto snapshot = session.media.video_peer_cell->snapshot();
        if (snapshot && snapshot->peer && snapshot->source_route) route = snapshot->source_route;
        break;
    }
    // The punches are started, not awaited, so the accepted answer says nothing about whether they
    // reached the viewer.
    gamestream::punch::spawn_punches_with_source(host.transport->video_socket, host.transport->audio_socket,
                                                 host.transport->control_socket, std::move(targets), route);
    return punch_accepted_response();
}

}  // namespace lumaris::service
