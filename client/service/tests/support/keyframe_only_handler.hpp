/*
 * Answers both actor-side calls of the control handler without suspending or keeping state, one
 * with an error and the other with success.
 */
#pragma once

#include "gamestream_control_actor/control_handler.hpp"

namespace lumaris::service::testing_support {

// A control handler for tests that reach only the dispatch: actor operations are refused.
class KeyframeOnlyHandler : public PortableGameStreamControlHandler {
public:
    // The session, disposition and liveness arguments are unnamed because the answer never depends
    // on them. The refusal comes back as a value in the result, not as an exception.
    boost::asio::awaitable<OperationResult> commit_actor_operation(GameStreamSessionId, GameStreamControlDisposition,
                                                                   ControlSessionAlive, std::uint64_t) override {
        co_return std::unexpected(
            GameStreamBackendError::capture_failed("control operation does not require actor work"));
    }
    boost::asio::awaitable<std::expected<void, GameStreamBackendError>> retire_inactive_session(
        std::shared_ptr<const GameStreamSessionCapability>) override {
        co_return std::expected<void, GameStreamBackendError>{};
    }
};

}  // namespace lumaris::service::testing_support
