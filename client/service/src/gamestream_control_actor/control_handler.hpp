#pragma once

#include <expected>

#include "gamestream_backend_error.hpp"
#include "gamestream_session_guard/session_types.hpp"

namespace lumaris::service {

// What the host runtime does for the control channel. The dispatch calls `latch_idr` from the
// control actor's task, so it must return at once.
class PortableGameStreamControlHandler {
public:
    virtual ~PortableGameStreamControlHandler() = default;

    // Asks for a keyframe for the session: `idr_request` is false for media-ready and true for
    // a key-frame request.
    virtual std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId session_id, bool idr_request) = 0;
};

}  // namespace lumaris::service
