/*
 * Forwards a session's input calls to the platform backend unchanged, so that one object can serve
 * both the interface that injects events and the one that resets them. It keeps no state but its
 * share in the backend, which therefore lives at least as long as the adapter, and hands the
 * backend's errors back as they come.
 */
#pragma once

#include <expected>
#include <memory>

#include "gamestream_backend.hpp"
#include "gamestream_control_actor/control_session.hpp"
#include "gamestream_session_guard/session_input_reset.hpp"

namespace lumaris::service {

// The platform backend as the control actor injects a session's input and the session guard
// releases it.
class BackendSessionInput final : public GameStreamSessionInputInjector, public GameStreamSessionInputReset {
public:
    // Every method dereferences the pointer, so it must not be null.
    explicit BackendSessionInput(std::shared_ptr<GameStreamBackend> backend) : backend_(std::move(backend)) {}

    std::expected<void, GameStreamBackendError> dispatch_input_for_session(GameStreamSessionId session_id,
                                                                           const GameStreamInputEvent& event) override {
        return backend_->dispatch_input_for_session(session_id, event);
    }
    std::expected<void, GameStreamBackendError> reset_input_for_session(GameStreamSessionId session_id) override {
        return backend_->reset_input_for_session(session_id);
    }
    std::expected<void, GameStreamBackendError> reset_all_input() override { return backend_->reset_all_input(); }

private:
    std::shared_ptr<GameStreamBackend> backend_;
};

}  // namespace lumaris::service
