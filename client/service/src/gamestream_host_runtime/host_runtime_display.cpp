/*
 * Serves two requests that name a viewer: a control request arriving over signaling, and a change
 * of the display to stream. The first is validated, given a relay origin and passed to the common
 * request handler. The second depends on whether the viewer has launched: before launch the choice
 * is stored as a pending binding for `launch_locked` to match, and afterwards the running capture
 * is moved.
 */
#include "gamestream_host_runtime/host_runtime.hpp"
#include "gamestream_host_runtime/launch_rules.hpp"
#include "gamestream_protocol/nvhttp_response.hpp"
#include "gamestream_protocol/nvhttp_target.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using RuntimeError = PortableGameStreamRuntimeError;
using RuntimeErrorKind = PortableGameStreamRuntimeError::Kind;

// A bad path or query still yields a successful `Result` that holds an error response, so the
// viewer gets a regular reply.
asio::awaitable<PortableGameStreamHostRuntime::Result<PortableNvHttpResponse>>
PortableGameStreamHostRuntime::handle_signaling_control(std::string viewer_id, std::string path, NvHttpQuery query) {
    const auto endpoint = nvhttp_endpoint_for_path(path);
    if (!endpoint) co_return error_response(endpoint.error());
    if (auto valid = validate_query_map(query); !valid) co_return error_response(valid.error());
    PortableNvHttpRequest request{.query = std::move(query), .endpoint = *endpoint};
    // The origin carries the viewer id given by the caller, and a launch whose query names another
    // viewer is refused against it.
    NvHttpRequestOrigin origin = NvHttpRelayOrigin{std::move(viewer_id)};
    co_return co_await handle_parsed_control(std::move(request), std::move(origin), std::nullopt);
}

asio::awaitable<PortableGameStreamHostRuntime::Result<GameStreamDisplaySelection>>
PortableGameStreamHostRuntime::set_viewer_display(std::string viewer_id, std::optional<SecretString> launch_token,
                                                  std::uint32_t display_id) {
    auto operation = co_await operation_lock_.lock();
    // A shared pointer, so the capture outlives the state lock and can be used after the block.
    std::shared_ptr<PortableGameStreamCaptureRuntime> capture;
    {
        auto state = co_await state_.lock();
        auto* host = state->running();
        if (!host) co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));
        // Sessions are keyed by session id, so finding a viewer takes a scan. A launch is refused
        // while its viewer already has an active session.
        const auto launched = std::ranges::find_if(
            host->active_sessions, [&](const auto& entry) { return entry.second.viewer_id == viewer_id; });
        if (launched == host->active_sessions.end()) {
            // Before a launch the token stands in for the session. A missing token, an unknown
            // viewer and a wrong token give the same `NotRunning`.
            if (!launch_token) co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));
            const auto pending = host->pending_displays.find(viewer_id);
            if (pending == host->pending_displays.end() ||
                !digests_equal(pending->second.token_digest, sha256_text(launch_token->view()))) {
                co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));
            }
            // The size is stored with the binding and compared again at launch: a display bound at
            // 2560x1440 that has become 1920x1080 by then makes the launch fail.
            const auto size = backend_->display_dimensions(display_id);
            if (!size) co_return std::unexpected(RuntimeError::backend(size.error()));
            const PendingDisplayBinding binding{.display_id = display_id, .width = size->first, .height = size->second};
            if (!bind_pending_display(host->pending_displays, viewer_id, launch_token->view(), binding)) {
                co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));
            }
            co_return GameStreamDisplaySelection{
                .display_id = display_id, .width = size->first, .height = size->second, .restarted = false};
        }
        if (host->cleanups_in_flight.contains(launched->first))
            co_return std::unexpected(RuntimeError::of(RuntimeErrorKind::NotRunning));
        capture = launched->second.capture;
    }
    // Only the operation lock is held while the capture moves: the control actor and the host's
    // tasks go on meanwhile.
    const auto restarted = co_await capture->set_display(display_id);
    if (!restarted) co_return std::unexpected(RuntimeError::capture(restarted.error()));
    // Read after the move, so the reply gives the size of the display now being captured.
    const auto size = backend_->display_dimensions(display_id);
    if (!size) co_return std::unexpected(RuntimeError::backend(size.error()));
    co_return GameStreamDisplaySelection{
        .display_id = display_id, .width = size->first, .height = size->second, .restarted = *restarted};
}

}  // namespace lumaris::service
