/*
 * Carries out control operations on a live session and ends sessions that a viewer terminates or
 * that have gone inactive. Operations are dispatched by kind; mode changes and termination first
 * go through `lock_control_session`, which takes both locks and checks again that the registration
 * is alive. Both ways of ending a session follow one pattern: under the locks, mark its id as
 * being cleaned and move it out of the map, then release the locks and spawn the clean-up.
 * Termination answers at once, while retirement waits for the outcome.
 */
#include <fmt/format.h>

#include "gamestream_host_runtime/host_runtime.hpp"

namespace lumaris::service {

namespace asio = boost::asio;

namespace {

// Failures raised here share the `capture_failed` kind, even those about session state, so the
// text is what tells them apart. Errors from the backend are passed on unchanged.
GameStreamBackendError control_failure(std::string text) {
    return GameStreamBackendError::capture_failed(std::move(text));
}

}  // namespace

// Dispatches on the operation's kind. `alive_epoch` serves the error text alone; the decision
// rests on the `alive` flag.
asio::awaitable<PortableGameStreamControlHandler::OperationResult>
PortableGameStreamHostRuntime::commit_actor_operation(GameStreamSessionId session_id,
                                                      GameStreamControlDisposition operation, ControlSessionAlive alive,
                                                      std::uint64_t alive_epoch) {
    // An early check that spares a revoked registration the wait for locks. The flag may still
    // flip during that wait, so `lock_control_session` reads it again.
    if (!alive->load()) {
        co_return std::unexpected(
            control_failure(fmt::format("GameStream control registration {} is no longer active", alive_epoch)));
    }
    if (std::holds_alternative<GameStreamControlDisposition::DisplayModes>(operation.kind)) {
        co_return display_modes_response();
    }
    if (std::holds_alternative<GameStreamControlDisposition::Terminate>(operation.kind)) {
        co_return co_await terminate_from_control(session_id, std::move(alive));
    }
    // The pointer reaches into `operation`, a by-value parameter held in the coroutine frame, so
    // it stays valid across the await.
    if (const auto* resolution = std::get_if<GameStreamControlDisposition::DisplayResolution>(&operation.kind)) {
        co_return co_await set_display_mode_authorized(session_id, resolution->dimensions, std::move(alive));
    }
    if (const auto* quality = std::get_if<GameStreamControlDisposition::Quality>(&operation.kind)) {
        co_return co_await apply_quality(session_id, *quality, std::move(alive));
    }
    co_return std::unexpected(control_failure("control operation does not require actor work"));
}

// On success the caller gets both locks together with raw pointers to the host and the session.
// The pointers are good just as long as the locks are held; on failure the locks are released on
// return.
asio::awaitable<std::expected<PortableGameStreamHostRuntime::ControlSessionLocks, GameStreamBackendError>>
PortableGameStreamHostRuntime::lock_control_session(GameStreamSessionId session_id, const ControlSessionAlive& alive) {
    auto operation = co_await operation_lock_.lock();
    auto state = co_await state_.lock();
    // Read after both waits, since the registration may have been revoked while this call was
    // queued.
    if (!alive->load()) co_return std::unexpected(control_failure("GameStream control operation was revoked"));
    auto* host = state->running();
    if (!host) co_return std::unexpected(control_failure("GameStream host is stopping"));
    const auto found = host->active_sessions.find(session_id);
    // A session whose clean-up is under way is refused just like one that is absent.
    if (found == host->active_sessions.end() || host->cleanups_in_flight.contains(session_id)) {
        co_return std::unexpected(control_failure("GameStream session is not active"));
    }
    co_return ControlSessionLocks{
        .operation = std::move(operation), .state = std::move(state), .host = host, .session = &found->second};
}

// Lists the backend's modes. `current` stays unset if no mode is marked current or its size does
// not fit, and the list is sent either way.
PortableGameStreamControlHandler::OperationResult PortableGameStreamHostRuntime::display_modes_response() const {
    auto modes = backend_->display_modes();
    if (!modes) return std::unexpected(std::move(modes.error()));
    PortableGameStreamControlResponse::DisplayModes answer{.modes = std::move(*modes)};
    const auto current = std::ranges::find_if(answer.modes, [](const auto& mode) { return mode.current; });
    // The answer holds 16-bit sizes: 65535 still fits, while 65536 would wrap to 0 in the cast.
    if (current != answer.modes.end() && current->width < 65536 && current->height < 65536) {
        answer.current = GameStreamDimensions{static_cast<std::uint16_t>(current->width),
                                              static_cast<std::uint16_t>(current->height)};
    }
    return PortableGameStreamControlResponse{std::move(answer)};
}

asio::awaitable<PortableGameStreamControlHandler::OperationResult>
PortableGameStreamHostRuntime::set_display_mode_authorized(GameStreamSessionId session_id,
                                                           GameStreamDimensions requested, ControlSessionAlive alive) {
    auto locks = co_await lock_control_session(session_id, alive);
    if (!locks) co_return std::unexpected(std::move(locks.error()));
    // The request carries just a width and height, so the refresh rate comes from the session's
    // capture: 1920x1080 in a 60 fps session asks for 1920x1080 at 60.
    const auto refresh = locks->session->capture->demand().fps;
    // The mode changes while both locks are held, so no launch or stop interleaves with it.
    auto changed = backend_->set_display_mode(
        {.width = requested.width, .height = requested.height, .refresh = refresh, .current = false});
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    co_return PortableGameStreamControlResponse{PortableGameStreamControlResponse::DisplayResolution{
        .width = requested.width, .height = requested.height, .status = 1}};
}

// Ends the session on the viewer's request. The acknowledgement says the clean-up was started, not
// that it succeeded; a later failure retires the host instead. No control client is passed, so the
// clean-up skips the actor's removal step.
asio::awaitable<PortableGameStreamControlHandler::OperationResult>
PortableGameStreamHostRuntime::terminate_from_control(GameStreamSessionId session_id, ControlSessionAlive alive) {
    std::optional<ActiveRuntimeSession> removed;
    std::shared_ptr<PortableGameStreamProtocolCore> protocol;
    std::uint64_t instance = 0;
    {
        auto locks = co_await lock_control_session(session_id, alive);
        if (!locks) co_return std::unexpected(std::move(locks.error()));
        auto& host = *locks->host;
        // Mark and extraction happen under the same locks, so no other holder finds the session
        // neither active nor in clean-up.
        host.cleanups_in_flight.insert(session_id);
        // The lookup in `lock_control_session` succeeded under these locks, so the extracted node
        // cannot be empty.
        removed.emplace(std::move(host.active_sessions.extract(session_id).mapped()));
        protocol = host.protocol;
        instance = host.instance;
    }
    // The clean-up goes on by itself; the viewer is answered at once.
    auto cleanup = spawn_session_cleanup(session_id, std::move(*removed), std::move(protocol), std::nullopt, instance);
    if (!cleanup) co_return std::unexpected(control_failure(cleanup.error().message()));
    co_return PortableGameStreamControlResponse{PortableGameStreamControlResponse::GenericAck{}};
}

// Ends a session and waits for the result. Safe to repeat: if the host is not running, or the
// session is gone or already being cleaned, it reports success.
asio::awaitable<std::expected<void, GameStreamBackendError>> PortableGameStreamHostRuntime::retire_inactive_session(
    std::shared_ptr<const GameStreamSessionCapability> capability) {
    const auto session_id = capability->session_id;
    std::optional<ActiveRuntimeSession> removed;
    std::shared_ptr<PortableGameStreamProtocolCore> protocol;
    std::uint64_t instance = 0;
    {
        auto operation = co_await operation_lock_.lock();
        auto state = co_await state_.lock();
        auto* host = state->running();
        // Nothing to do when another path already took the session.
        if (!host || host->cleanups_in_flight.contains(session_id))
            co_return std::expected<void, GameStreamBackendError>{};
        auto node = host->active_sessions.extract(session_id);
        // Extracting an unknown id gives an empty node, which means there is no session left to
        // retire.
        if (!node) co_return std::expected<void, GameStreamBackendError>{};
        host->cleanups_in_flight.insert(session_id);
        removed.emplace(std::move(node.mapped()));
        protocol = host->protocol;
        instance = host->instance;
    }
    // Both locks went out of scope with the block above. They must be free by now, because the
    // clean-up takes them before it replies.
    auto cleaned = co_await supervise_session_cleanup(session_id, std::move(*removed), std::move(protocol),
                                                      std::nullopt, instance);
    if (!cleaned) co_return std::unexpected(control_failure(cleaned.error().message()));
    co_return std::expected<void, GameStreamBackendError>{};
}

}  // namespace lumaris::service
