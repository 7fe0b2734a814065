/*
 * Carries one queued input event to the platform injector and turns the outcome into a completion
 * for the control actor. The coroutine hands the work to the blocking executor, where the guard
 * first confirms the session and the sender, and the event is dispatched only after that. Two
 * locks are used one after the other: the guard's state lock covers the lookup, and the session's
 * own input flag is locked for the dispatch.
 */
#include "gamestream_control_actor/input_operation.hpp"

#include "async/run_blocking.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

using GuardError = GameStreamSessionGuardError;
using GuardErrorKind = GameStreamSessionGuardError::Kind;
using ActorError = PortableGameStreamControlActorError;

constexpr char kInputOperationLogTarget[] = "lumaris_service::gamestream";

// The flag is returned as a shared pointer, so it stays valid after the state lock ends with this
// function. The slow injection therefore does not hold up other users of the guard's state.
std::expected<std::shared_ptr<InputOpenFlag>, GuardError> input_flag_for_source(
    GameStreamSessionGuard& guard, const GameStreamSessionCapability& capability,
    const boost::asio::ip::udp::endpoint& source) {
    auto state = guard.lock_state();
    if (!state) return std::unexpected(state.error());
    const auto session = GameStreamSessionGuard::authorize_session(**state, capability, capability.session_id);
    if (!session) return std::unexpected(session.error());
    // The address is checked before the full endpoint to tell two refusals apart. Another host
    // gets SourceMismatch; the right host sending from port 5001 while 5000 is bound gets
    // ControlPeerUnbound, as does a session with no bound peer.
    if (!(*session)->peer_ip || *(*session)->peer_ip != source.address()) {
        return std::unexpected(GuardError::of(GuardErrorKind::SourceMismatch));
    }
    if (!(*session)->control_peer || *(*session)->control_peer != source) {
        return std::unexpected(GuardError::of(GuardErrorKind::ControlPeerUnbound));
    }
    return (*session)->input_open;
}

std::expected<void, GuardError> inject_while_open(GameStreamSessionGuard& guard,
                                                  const GameStreamSessionCapability& capability,
                                                  GameStreamSessionInputInjector& input,
                                                  const GameStreamInputEvent& event,
                                                  const boost::asio::ip::udp::endpoint& source) {
    const auto input_open = input_flag_for_source(guard, capability, source);
    if (!input_open) return std::unexpected(input_open.error());
    auto open = (*input_open)->lock();
    if (!open) return std::unexpected(GuardError::of(GuardErrorKind::StateUnavailable));
    // Read only under the lock, so an input reset that ran after the lookup is still noticed here.
    if (!**open) return std::unexpected(GuardError::of(GuardErrorKind::SessionInactive));
    if (auto injected = input.dispatch_input_for_session(capability.session_id, event); !injected) {
        return std::unexpected(GuardError::backend(injected.error()));
    }
    return {};
}

}  // namespace

std::expected<void, GuardError> inject_session_input(GameStreamSessionGuard& guard,
                                                     const GameStreamSessionCapability& capability,
                                                     GameStreamSessionInputInjector& input,
                                                     const GameStreamInputEvent& event,
                                                     const boost::asio::ip::udp::endpoint& source) {
    auto injected = inject_while_open(guard, capability, input, event, source);
    if (!injected) log::debug(kInputOperationLogTarget, "GameStream input was received but not injected");
    return injected;
}

boost::asio::awaitable<InputOperationCompletion> run_input_operation(InputOperationContext context,
                                                                     QueuedInputOperation operation) {
    InputOperationCompletion completion{.operation = std::move(operation),
                                        .result = {},
                                        .generation = context.generation,
                                        .session_id = context.capability->session_id,
                                        .sequence = 0};
    // Read from the completion because the operation was moved into it above.
    completion.sequence = completion.operation.sequence;
    // The lambda owns copies of the event, the source and the context's shared pointers, so
    // nothing it uses depends on this coroutine's locals.
    auto inject = [context, event = completion.operation.event, source = completion.operation.source] {
        return inject_session_input(*context.guard, *context.capability, *context.input, event, source);
    };
    auto injected = co_await run_blocking(context.blocking, std::move(inject));
    // The outer error means the blocking task itself failed, the inner one that the guard or the
    // backend refused the event.
    if (!injected) {
        completion.result = std::unexpected(ActorError::task_failed(injected.error()));
    } else if (!*injected) {
        completion.result = std::unexpected(ActorError::guard(injected->error()));
    }
    co_return completion;
}

}  // namespace lumaris::service
