#pragma once

#include <memory>

#include "gamestream_control_actor/control_handler.hpp"

namespace lumaris::service {

class PortableGameStreamHostRuntime;

// The host runtime as its control actor reaches it. Holds the runtime weakly: the actor lives
// inside the runtime's running host, and a runtime that is gone answers that its host stops.
class RuntimeControlHandler final : public PortableGameStreamControlHandler {
public:
    explicit RuntimeControlHandler(std::weak_ptr<PortableGameStreamHostRuntime> runtime)
        : runtime_(std::move(runtime)) {}

    std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId session_id, bool idr_request) override;
    boost::asio::awaitable<OperationResult> commit_actor_operation(GameStreamSessionId session_id,
                                                                   GameStreamControlDisposition operation,
                                                                   ControlSessionAlive alive,
                                                                   std::uint64_t alive_epoch) override;
    boost::asio::awaitable<std::expected<void, GameStreamBackendError>> retire_inactive_session(
        std::shared_ptr<const GameStreamSessionCapability> capability) override;

private:
    std::weak_ptr<PortableGameStreamHostRuntime> runtime_;
};

}  // namespace lumaris::service
