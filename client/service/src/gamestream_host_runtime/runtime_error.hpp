/*
 * Gives the host runtime one error type for failures that start in many subsystems. Each named
 * factory picks a kind and copies the wrapped error's text at once, so the value owns plain
 * strings and keeps no reference to the original error object. What remains afterwards is the kind
 * and that text; the wrapped error's own kind is not kept. Callers branch on kind() and show
 * message().
 */
#pragma once

#include <string>

#include "gamestream/authenticated_peer_cell.hpp"
#include "gamestream_backend_error.hpp"
#include "gamestream_capture_runtime_error.hpp"
#include "gamestream_control_actor/control_actor_error.hpp"
#include "gamestream_media_error.hpp"
#include "gamestream_protocol/protocol_error.hpp"
#include "gamestream_session_guard/session_guard_error.hpp"
#include "gamestream_transport/portable_gamestream_host_error.hpp"

namespace lumaris::service {

// The error of every operation of the host runtime. A wrapping variant shows the wrapped
// error's own text.
class PortableGameStreamRuntimeError {
public:
    // Host to PeerCell are the wrapping kinds, and TaskFailed carries free text. Passing one of
    // these to of() compiles but leaves the detail empty.
    enum class Kind {
        AlreadyTransitioning,
        NotRunning,
        SessionBusy,
        InvalidServerName,
        MissingCapabilities,
        Host,
        Protocol,
        Guard,
        ControlActor,
        Capture,
        Backend,
        Media,
        PeerCell,
        RecoveryUnavailable,
        TaskFailed,
    };

    // The variants without a payload.
    static PortableGameStreamRuntimeError of(Kind kind) { return PortableGameStreamRuntimeError(kind, {}); }
    static PortableGameStreamRuntimeError host(const PortableGameStreamHostError& error) {
        return {Kind::Host, error.message()};
    }
    static PortableGameStreamRuntimeError protocol(const PortableGameStreamProtocolError& error) {
        return {Kind::Protocol, error.message()};
    }
    static PortableGameStreamRuntimeError guard(const GameStreamSessionGuardError& error) {
        return {Kind::Guard, error.message()};
    }
    static PortableGameStreamRuntimeError control_actor(const PortableGameStreamControlActorError& error) {
        return {Kind::ControlActor, error.message()};
    }
    static PortableGameStreamRuntimeError capture(const GameStreamCaptureRuntimeError& error) {
        return {Kind::Capture, error.message()};
    }
    static PortableGameStreamRuntimeError backend(const GameStreamBackendError& error) {
        return {Kind::Backend, error.message()};
    }
    static PortableGameStreamRuntimeError media(const PortableGameStreamMediaError& error) {
        return {Kind::Media, error.message()};
    }
    // A media output's peer cell that could not be cleared.
    static PortableGameStreamRuntimeError media_peer(const AuthenticatedGameStreamPeerError& error) {
        // Filed under Media rather than PeerCell, so kind() does not separate this from other
        // media failures; peer_cell() is the factory that yields PeerCell.
        return {Kind::Media, error.message()};
    }
    static PortableGameStreamRuntimeError peer_cell(const AuthenticatedGameStreamPeerError& error) {
        return {Kind::PeerCell, error.message()};
    }
    // Takes finished text instead of an error object, because there is no typed error to read it
    // from.
    static PortableGameStreamRuntimeError task_failed(std::string text) { return {Kind::TaskFailed, std::move(text)}; }

    Kind kind() const { return kind_; }
    std::string message() const;

    // Compares kind and detail text, so two failures of one kind with different wording are
    // unequal.
    friend bool operator==(const PortableGameStreamRuntimeError&, const PortableGameStreamRuntimeError&) = default;

private:
    PortableGameStreamRuntimeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    // Empty for errors made by of().
    std::string detail_;
};

}  // namespace lumaris::service
