#pragma once

#include <optional>
#include <utility>

#include "gamestream_input_event.hpp"
#include "gamestream_control_actor/control_handler.hpp"
#include "gamestream_session_guard/session_types.hpp"

namespace lumaris::service {

// The control actor's view of one session for one request: the dispatch reaches the host
// runtime through it and leaves a converted input event in it for the actor to queue.
class GuardedControlSink {
public:
    GuardedControlSink(PortableGameStreamControlHandler& handler, GameStreamSessionId session_id)
        : handler_(handler), session_id_(session_id) {}

    PortableGameStreamControlHandler& handler() const { return handler_; }
    GameStreamSessionId session_id() const { return session_id_; }

    void retain_input(GameStreamInputEvent event) { input_ = std::move(event); }
    std::optional<GameStreamInputEvent> take_input() { return std::exchange(input_, std::nullopt); }

private:
    PortableGameStreamControlHandler& handler_;
    GameStreamSessionId session_id_;
    std::optional<GameStreamInputEvent> input_;
};

}  // namespace lumaris::service
