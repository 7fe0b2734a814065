/*
 * Carries one guard failure to the caller as a kind to branch on, plus the original error when the
 * backend failed. The constructor from a kind is private, so new errors come from the two static
 * factories.
 */
#pragma once

#include <optional>
#include <string>

#include "gamestream_backend_error.hpp"

namespace lumaris::service {

class GameStreamSessionGuardError {
public:
    enum class Kind {
        Backend,
        InvalidIdentity,
        InvalidExpiry,
        PendingRegistryFull,
        ActiveRegistryFull,
        AdmissionRejected,
        SessionInactive,
        SelectorMismatch,
        SourceMismatch,
        ControlPeerUnbound,
        RandomUnavailable,
        StateUnavailable,
    };

    // Every kind but Backend.
    static GameStreamSessionGuardError of(Kind kind) { return GameStreamSessionGuardError(kind); }
    // Sets the kind itself, so a wrapped error cannot end up under another kind.
    static GameStreamSessionGuardError backend(GameStreamBackendError error);

    Kind kind() const { return kind_; }
    // The wrapped error of a Backend failure.
    const std::optional<GameStreamBackendError>& backend_error() const { return backend_; }
    std::string message() const;

    // Compares the wrapped error too: two Backend failures with different causes are unequal.
    friend bool operator==(const GameStreamSessionGuardError&, const GameStreamSessionGuardError&) = default;

private:
    explicit GameStreamSessionGuardError(Kind kind) : kind_(kind) {}

    Kind kind_;
    // Empty for errors made by of().
    std::optional<GameStreamBackendError> backend_;
};

}  // namespace lumaris::service
