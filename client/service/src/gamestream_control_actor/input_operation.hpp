#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "gamestream_control_actor/completion_inbox.hpp"
#include "gamestream_control_actor/control_session.hpp"
#include "gamestream_session_guard/session_guard.hpp"

namespace lumaris::service {

struct InputOperationContext {
    std::shared_ptr<GameStreamSessionGuard> guard;
    std::shared_ptr<const GameStreamSessionCapability> capability;
    std::shared_ptr<GameStreamSessionInputInjector> input;
    boost::asio::any_io_executor blocking;
    std::uint64_t generation = 0;
};

// Blocking: injects the event for the session when the guard still knows the session, the
// request came from its bound control peer, and its input was not reset. The session's
// input-open flag stays locked across the injection, so the guard's input reset of the session
// cannot run in between.
std::expected<void, GameStreamSessionGuardError> inject_session_input(GameStreamSessionGuard& guard,
                                                                      const GameStreamSessionCapability& capability,
                                                                      GameStreamSessionInputInjector& input,
                                                                      const GameStreamInputEvent& event,
                                                                      const boost::asio::ip::udp::endpoint& source);

// Runs the injection on the blocking pool. Never throws.
boost::asio::awaitable<InputOperationCompletion> run_input_operation(InputOperationContext context,
                                                                     QueuedInputOperation operation);

}  // namespace lumaris::service
