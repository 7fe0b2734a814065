/*
 * Gives the control actor one copyable error value: a kind to branch on, plus the detail its text
 * needs. The constructor is private, so errors come from the named factories, or from `of` for
 * kinds without detail. Callers test kind() and use message() for people to read.
 */
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <variant>

#include "gamestream/authenticated_peer_cell.hpp"
#include "gamestream_control_auth/control_auth_error.hpp"
#include "gamestream_control_dispatch/control_dispatch_error.hpp"
#include "gamestream_control_messages/control_message_error.hpp"
#include "gamestream_session_guard/session_guard_error.hpp"
#include "gamestream_session_id.hpp"

namespace lumaris::service {

// Every failure of the control actor: of its configuration and commands, of one datagram, of
// one operation, and of its clean-ups. Wrapped errors show their own text.
class PortableGameStreamControlActorError {
public:
    // The kind decides what the detail holds. InvalidConfig, TaskFailed,
    // ResponseDispositionMismatch and InvalidResponse carry text, AlreadyRegistered and
    // NotRegistered a session id, and Auth to Io a wrapped error; the other six carry nothing. A
    // new kind also needs a case in message().
    enum class Kind {
        InvalidConfig,
        CommandChannelClosed,
        TaskFailed,
        AlreadyRegistered,
        NotRegistered,
        FirstRequestNotMediaReady,
        ControlSourceMismatch,
        SequenceMismatch,
        ResponseDispositionMismatch,
        InvalidResponse,
        OperationCancelled,
        QueueFull,
        Auth,
        Message,
        Dispatch,
        Guard,
        PeerCell,
        Io,
    };

    // `text` is static for InvalidConfig and ResponseDispositionMismatch.
    static PortableGameStreamControlActorError invalid_config(std::string text);
    static PortableGameStreamControlActorError task_failed(std::string text);
    static PortableGameStreamControlActorError already_registered(GameStreamSessionId session_id);
    static PortableGameStreamControlActorError not_registered(GameStreamSessionId session_id);
    static PortableGameStreamControlActorError response_disposition_mismatch(std::string text);
    static PortableGameStreamControlActorError invalid_response(std::string text);
    static PortableGameStreamControlActorError auth(GameStreamControlAuthError error);
    // Shares its name with the text accessor below. The overloads differ by argument: this one
    // wraps an error, the one without arguments returns text.
    static PortableGameStreamControlActorError message(GameStreamControlMessageError error);
    static PortableGameStreamControlActorError dispatch(GameStreamControlDispatchError error);
    static PortableGameStreamControlActorError guard(GameStreamSessionGuardError error);
    static PortableGameStreamControlActorError peer_cell(AuthenticatedGameStreamPeerError error);
    static PortableGameStreamControlActorError io(boost::system::error_code error);
    // CommandChannelClosed, FirstRequestNotMediaReady, ControlSourceMismatch, SequenceMismatch,
    // OperationCancelled, QueueFull.
    static PortableGameStreamControlActorError of(Kind kind) { return PortableGameStreamControlActorError(kind); }

    Kind kind() const { return kind_; }
    std::string message() const;

    // Compares kind and detail, so NotRegistered for session 7 differs from NotRegistered for
    // session 8. Each type in `Detail` must therefore support == itself.
    friend bool operator==(const PortableGameStreamControlActorError&,
                           const PortableGameStreamControlActorError&) = default;

private:
    using Detail =
        std::variant<std::monostate, std::string, GameStreamSessionId, GameStreamControlAuthError,
                     GameStreamControlMessageError, GameStreamControlDispatchError, GameStreamSessionGuardError,
                     AuthenticatedGameStreamPeerError, boost::system::error_code>;

    // A default detail is std::monostate, the variant's first alternative. Nothing here checks
    // that the detail suits the kind; the factories keep that rule.
    PortableGameStreamControlActorError(Kind kind, Detail detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    // Must hold the alternative that message() expects for `kind_`.
    Detail detail_;
};

}  // namespace lumaris::service
