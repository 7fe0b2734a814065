#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "gamestream_backend_error.hpp"
#include "gamestream_control_actor/control_response.hpp"
#include "gamestream_control_dispatch/control_disposition.hpp"
#include "gamestream_session_guard/session_types.hpp"

namespace lumaris::service {

// Cleared by the control actor when its session is terminated or leaves the actor.
using ControlSessionAlive = std::shared_ptr<std::atomic<bool>>;

// What the host runtime does for the control channel. The dispatch calls `latch_idr` from the
// control actor's task, so it must return at once; the actor awaits the other two away from
// its task.
class PortableGameStreamControlHandler {
public:
    using OperationResult = std::expected<PortableGameStreamControlResponse, GameStreamBackendError>;

    virtual ~PortableGameStreamControlHandler() = default;

    // Asks for a keyframe for the session: `idr_request` is false for media-ready and true for
    // a key-frame request.
    virtual std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId session_id, bool idr_request) = 0;

    // Applies one authenticated quality, display-modes, display-resolution or terminate request
    // of the session. `alive` and `alive_epoch` tell whether the session's registration still
    // wants the answer. The actor may abandon the wait, and aborts the operation after a
    // grace period once the session was cancelled.
    virtual boost::asio::awaitable<OperationResult> commit_actor_operation(GameStreamSessionId session_id,
                                                                           GameStreamControlDisposition operation,
                                                                           ControlSessionAlive alive,
                                                                           std::uint64_t alive_epoch) = 0;

    // Retires a session whose lease expired or whose actor ended.
    virtual boost::asio::awaitable<std::expected<void, GameStreamBackendError>> retire_inactive_session(
        std::shared_ptr<const GameStreamSessionCapability> capability) = 0;
};

}  // namespace lumaris::service
