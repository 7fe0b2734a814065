/*
 * Builds the protocol error that carries a session guard failure and gives each error kind its
 * English message. The inner error is filled in by session_guard alone, so a SessionGuard error
 * made through of() holds none.
 */
#include "gamestream_protocol/protocol_error.hpp"

#include <utility>

namespace lumaris::service {

PortableGameStreamProtocolError PortableGameStreamProtocolError::session_guard(GameStreamSessionGuardError error) {
    PortableGameStreamProtocolError wrapped(Kind::SessionGuard);
    wrapped.guard_ = std::move(error);
    return wrapped;
}

std::string PortableGameStreamProtocolError::message() const {
    switch (kind_) {
        case Kind::InvalidConfiguration:
            return "invalid portable GameStream protocol configuration";
        case Kind::Malformed:
            return "malformed NVHTTP request";
        case Kind::TooLarge:
            return "NVHTTP request exceeds its bounded size";
        case Kind::UnsupportedMethod:
            return "only GET over HTTP/1.1 is supported";
        case Kind::UnsupportedEndpoint:
            return "unsupported NVHTTP endpoint";
        case Kind::LegacyPairingDisabled:
            return "legacy GameStream pairing is disabled";
        case Kind::StateUnavailable:
            return "portable GameStream protocol state is unavailable";
        case Kind::InvalidLaunchRequest:
            return "invalid GameStream launch request";
        case Kind::LaunchNotAuthorized:
            return "GameStream launch is not authorized";
        case Kind::ViewerAlreadyActive:
            return "viewer already has an active GameStream session";
        case Kind::SessionNotActive:
            return "GameStream session is not active";
        case Kind::RuntimeSetupRequired:
            return "GameStream launch requires the runtime setup actor";
        case Kind::SessionGuard:
            // The guard's own text is passed on unchanged. With an empty guard_ the message is
            // empty as well, instead of an access to a missing value.
            return guard_ ? guard_->message() : std::string();
        case Kind::RandomFailed:
            return "operating-system random generation failed";
    }
    // Reached only by a kind_ outside the enumerators, since every Kind returns above. Having no
    // default case lets compilers that check switches report a newly added Kind.
    return {};
}

}  // namespace lumaris::service
