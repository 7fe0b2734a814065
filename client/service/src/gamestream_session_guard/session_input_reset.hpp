#pragma once

#include <expected>

#include "gamestream_backend_error.hpp"
#include "gamestream_session_guard/session_types.hpp"

namespace lumaris::service {

// What the session guard needs of the platform backend: releasing every key and button
// that a session still holds, and forgetting its record.
class GameStreamSessionInputReset {
public:
    virtual ~GameStreamSessionInputReset() = default;
    virtual std::expected<void, GameStreamBackendError> reset_input_for_session(GameStreamSessionId session_id) = 0;
};

}  // namespace lumaris::service
