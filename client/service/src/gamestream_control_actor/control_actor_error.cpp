/*
 * Builds the control actor's errors and turns them into text. Each factory pairs a kind with the
 * detail type that message() later reads for that kind. The two must stay in step, because
 * std::get throws std::bad_variant_access when the variant holds another type.
 */
#include "gamestream_control_actor/control_actor_error.hpp"

#include <fmt/format.h>

namespace lumaris::service {

using ActorError = PortableGameStreamControlActorError;

// Owns a copy of the text, so spawn converts the validator's view to a string before calling this.
ActorError ActorError::invalid_config(std::string text) {
    return ActorError(Kind::InvalidConfig, std::move(text));
}

// stop_actor uses this both for a failure reported by the join and for a task that left no result;
// only the text tells them apart.
ActorError ActorError::task_failed(std::string text) {
    return ActorError(Kind::TaskFailed, std::move(text));
}

// Carries the id alone, and message() puts it into the sentence. Registration also returns this
// error for an id that is still in `retiring_`.
ActorError ActorError::already_registered(GameStreamSessionId session_id) {
    return ActorError(Kind::AlreadyRegistered, session_id);
}

ActorError ActorError::not_registered(GameStreamSessionId session_id) {
    return ActorError(Kind::NotRegistered, session_id);
}

ActorError ActorError::response_disposition_mismatch(std::string text) {
    return ActorError(Kind::ResponseDispositionMismatch, std::move(text));
}

ActorError ActorError::invalid_response(std::string text) {
    return ActorError(Kind::InvalidResponse, std::move(text));
}

// The whole error is kept, not just its text, so comparing two actor errors also compares what
// they wrap. The factories below for messages, dispatch, guard and peer cells do the same.
ActorError ActorError::auth(GameStreamControlAuthError error) {
    return ActorError(Kind::Auth, std::move(error));
}

ActorError ActorError::message(GameStreamControlMessageError error) {
    return ActorError(Kind::Message, std::move(error));
}

ActorError ActorError::dispatch(GameStreamControlDispatchError error) {
    return ActorError(Kind::Dispatch, std::move(error));
}

ActorError ActorError::guard(GameStreamSessionGuardError error) {
    return ActorError(Kind::Guard, std::move(error));
}

ActorError ActorError::peer_cell(AuthenticatedGameStreamPeerError error) {
    return ActorError(Kind::PeerCell, error);
}

// Keeps the error code with its category, which supplies the text later. spawn uses it when packet
// information cannot be enabled or the local address cannot be read.
ActorError ActorError::io(boost::system::error_code error) {
    return ActorError(Kind::Io, error);
}

std::string ActorError::message() const {
    // These two run only when a case calls them. Fetching the detail before the switch would throw
    // for kinds that hold a different type or none.
    const auto text = [this] { return std::get<std::string>(detail_); };
    const auto session = [this] { return std::get<GameStreamSessionId>(detail_); };
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // without a text.
    switch (kind_) {
        case Kind::InvalidConfig:
            return fmt::format("invalid portable GameStream control actor config: {}", text());
        case Kind::CommandChannelClosed:
            return "portable GameStream control actor command channel closed";
        case Kind::TaskFailed:
            return fmt::format("portable GameStream control actor task failed: {}", text());
        case Kind::AlreadyRegistered:
            return fmt::format("portable GameStream control session {} is already registered", session());
        case Kind::NotRegistered:
            // For id 7 this gives "portable GameStream control session 7 is not registered".
            return fmt::format("portable GameStream control session {} is not registered", session());
        case Kind::FirstRequestNotMediaReady:
            return "the first authenticated control request must be media-ready";
        case Kind::ControlSourceMismatch:
            return "control packet source does not match its established session peer";
        case Kind::SequenceMismatch:
            return "control packet sequence disagrees with authenticated header";
        case Kind::ResponseDispositionMismatch:
            return fmt::format("actor-owned response does not match dispatch disposition: {}", text());
        case Kind::InvalidResponse:
            return fmt::format("actor-owned response is invalid: {}", text());
        case Kind::OperationCancelled:
            return "portable GameStream actor-owned operation was cancelled";
        case Kind::QueueFull:
            return "portable GameStream per-session actor queue is full";
        case Kind::Auth:
            // From here on the wrapped error's text is returned without a prefix, so only kind()
            // shows which part it came from.
            return std::get<GameStreamControlAuthError>(detail_).message();
        case Kind::Message:
            return std::get<GameStreamControlMessageError>(detail_).message();
        case Kind::Dispatch:
            return std::get<GameStreamControlDispatchError>(detail_).message();
        case Kind::Guard:
            return std::get<GameStreamSessionGuardError>(detail_).message();
        case Kind::PeerCell:
            return std::get<AuthenticatedGameStreamPeerError>(detail_).message();
        case Kind::Io:
            return std::get<boost::system::error_code>(detail_).message();
    }
    // Every listed kind returns above; this only gives the function a value on the remaining path.
    return {};
}

}  // namespace lumaris::service
