#include "gamestream_host_runtime/host_runtime.hpp"

namespace lumaris::service {

namespace asio = boost::asio;

asio::awaitable<PortableGameStreamControlHandler::OperationResult>
PortableGameStreamHostRuntime::commit_actor_operation(GameStreamSessionId, GameStreamControlDisposition,
                                                      ControlSessionAlive, std::uint64_t) {
    // This host applies no quality, display or terminate request of the control channel: every
    // one is refused, and the viewer keeps its session as it was launched.
    co_return std::unexpected(GameStreamBackendError::capture_failed("control operation does not require actor work"));
}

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
        if (!node) co_return std::expected<void, GameStreamBackendError>{};
        host->cleanups_in_flight.insert(session_id);
        removed.emplace(std::move(node.mapped()));
        protocol = host->protocol;
        instance = host->instance;
    }
    auto cleaned = co_await supervise_session_cleanup(session_id, std::move(*removed), std::move(protocol),
                                                      std::nullopt, instance);
    if (!cleaned) co_return std::unexpected(GameStreamBackendError::capture_failed(cleaned.error().message()));
    co_return std::expected<void, GameStreamBackendError>{};
}

}  // namespace lumaris::service
