/*
 * Forwards each control operation to the host runtime if it still exists, and otherwise answers
 * with one common error. No state is kept besides the weak pointer, which is locked anew on every
 * call.
 */
#include "gamestream_host_runtime/runtime_control_handler.hpp"

#include "gamestream_host_runtime/host_runtime.hpp"

namespace lumaris::service {

namespace {

GameStreamBackendError host_stopping() {
    return GameStreamBackendError::capture_failed("GameStream host is stopping");
}

}  // namespace

std::expected<void, GameStreamBackendError> RuntimeControlHandler::latch_idr(GameStreamSessionId session_id,
                                                                             bool idr_request) {
    // The locked pointer keeps the runtime alive until the call returns.
    const auto runtime = runtime_.lock();
    if (!runtime) return std::unexpected(host_stopping());
    return runtime->latch_idr(session_id, idr_request);
}

boost::asio::awaitable<PortableGameStreamControlHandler::OperationResult> RuntimeControlHandler::commit_actor_operation(
    GameStreamSessionId session_id, GameStreamControlDisposition operation, ControlSessionAlive alive,
    std::uint64_t alive_epoch) {
    // This strong pointer lives in the coroutine frame, so the runtime cannot be destroyed while
    // the awaited operation is suspended.
    const auto runtime = runtime_.lock();
    if (!runtime) co_return std::unexpected(host_stopping());
    co_return co_await runtime->commit_actor_operation(session_id, std::move(operation), std::move(alive), alive_epoch);
}

boost::asio::awaitable<std::expected<void, GameStreamBackendError>> RuntimeControlHandler::retire_inactive_session(
    std::shared_ptr<const GameStreamSessionCapability> capability) {
    const auto runtime = runtime_.lock();
    // The capability is not passed on in this case, and the caller gets the error without any
    // suspension here.
    if (!runtime) co_return std::unexpected(host_stopping());
    co_return co_await runtime->retire_inactive_session(std::move(capability));
}

}  // namespace lumaris::service
