#pragma once

#include <expected>
#include <memory>

#include "gamestream/authenticated_peer_cell.hpp"
#include "gamestream_backend_error.hpp"
#include "gamestream_control_dispatch/control_disposition.hpp"
#include "gamestream_input_event.hpp"
#include "gamestream_session_guard/session_types.hpp"
#include "secret_bytes.hpp"

namespace lumaris::service {

// A launched session as the host runtime registers it with the control actor.
struct PortableGameStreamControlSession {
    std::shared_ptr<const GameStreamSessionCapability> capability;  // carries the session id
    std::shared_ptr<AuthenticatedGameStreamPeerCell> video_peer_cell;
    std::shared_ptr<AuthenticatedGameStreamPeerCell> audio_peer_cell;
    // The video key followed by the IV; the control MAC key is derived from it.
    SecretBytes<32> control_secret;
    GameStreamQualityContext quality_context;
};

// What the control actor's input operations need of the platform backend: injecting one
// event on behalf of a session, recording what the session now holds. Called on the blocking
// pool.
class GameStreamSessionInputInjector {
public:
    virtual ~GameStreamSessionInputInjector() = default;
    virtual std::expected<void, GameStreamBackendError> dispatch_input_for_session(
        GameStreamSessionId session_id, const GameStreamInputEvent& event) = 0;
};

}  // namespace lumaris::service
