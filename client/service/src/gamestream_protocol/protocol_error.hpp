#pragma once

#include <expected>
#include <optional>
#include <string>

#include "gamestream_session_guard/session_guard_error.hpp"

namespace lumaris::service {

// Failures of the NVHTTP protocol: of reading a request, of the launch and of the protocol
// core's books. `error_response` turns each into its XML reply.
class PortableGameStreamProtocolError {
public:
    enum class Kind {
        InvalidConfiguration,
        Malformed,
        TooLarge,
        UnsupportedMethod,
        UnsupportedEndpoint,
        LegacyPairingDisabled,
        StateUnavailable,
        InvalidLaunchRequest,
        LaunchNotAuthorized,
        ViewerAlreadyActive,
        SessionNotActive,
        RuntimeSetupRequired,
        SessionGuard,
        RandomFailed,
    };

    // Every kind but SessionGuard.
    static PortableGameStreamProtocolError of(Kind kind) { return PortableGameStreamProtocolError(kind); }
    static PortableGameStreamProtocolError session_guard(GameStreamSessionGuardError error);

    Kind kind() const { return kind_; }
    // The wrapped error of a SessionGuard failure.
    const std::optional<GameStreamSessionGuardError>& guard_error() const { return guard_; }
    std::string message() const;

    friend bool operator==(const PortableGameStreamProtocolError&, const PortableGameStreamProtocolError&) = default;

private:
    explicit PortableGameStreamProtocolError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<GameStreamSessionGuardError> guard_;
};

inline std::unexpected<PortableGameStreamProtocolError> protocol_failure(PortableGameStreamProtocolError::Kind kind) {
    return std::unexpected(PortableGameStreamProtocolError::of(kind));
}

}  // namespace lumaris::service
