/*
 * Wraps backend failures and gives each kind its text. Only Backend takes its text from the
 * wrapped error; the other kinds have fixed sentences that carry no identity, token or address.
 * The switch has no default, so a compiler that warns about unhandled enumerators can point out a
 * new kind without text.
 */
#include "gamestream_session_guard/session_guard_error.hpp"

#include <utility>

namespace lumaris::service {

GameStreamSessionGuardError GameStreamSessionGuardError::backend(GameStreamBackendError error) {
    GameStreamSessionGuardError wrapped(Kind::Backend);
    wrapped.backend_ = std::move(error);
    return wrapped;
}

std::string GameStreamSessionGuardError::message() const {
    switch (kind_) {
        case Kind::Backend:
            // The wrapped error is absent when the value was made by of() with Kind::Backend; the
            // text is then empty.
            return backend_ ? backend_->message() : std::string();
        case Kind::InvalidIdentity:
            return "invalid GameStream host or viewer identity";
        case Kind::InvalidExpiry:
            return "invalid GameStream launch expiry";
        case Kind::PendingRegistryFull:
            return "GameStream pending-launch registry is full";
        case Kind::ActiveRegistryFull:
            return "GameStream active-session registry is full";
        case Kind::AdmissionRejected:
            return "GameStream launch admission was rejected";
        case Kind::SessionInactive:
            return "GameStream session is inactive";
        case Kind::SelectorMismatch:
            return "GameStream session selector does not match its capability";
        case Kind::SourceMismatch:
            return "GameStream packet source does not match its session";
        case Kind::ControlPeerUnbound:
            return "GameStream control peer is not bound for this session";
        case Kind::RandomUnavailable:
            return "operating-system random generation failed";
        case Kind::StateUnavailable:
            return "GameStream session-guard state is unavailable";
    }
    // Reached only when the kind holds a value outside the enumeration.
    return {};
}

}  // namespace lumaris::service
