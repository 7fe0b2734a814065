/*
 * Translates the connection manager's state into the plain state the remote pages read, and relays
 * the manager's change signal and gamepad input. The translation is a pure function of its
 * argument: it folds modes and phases into fewer values and fills the optional parts only when
 * their sources are present. A page therefore reads a fresh snapshot after each signal instead of
 * receiving one with it.
 */
#include "ui/remote_connection_port.hpp"

namespace lumaris::app {
namespace {

// The switch has no default label, so a compiler can warn when a new mode is left unmapped.
RemoteTransportMode portTransportMode(ConnectionMode mode) {
    switch (mode) {
        case ConnectionMode::GameStreamDirect:
            return RemoteTransportMode::GameStreamDirect;
        case ConnectionMode::WebRtcP2P:
            return RemoteTransportMode::WebRtc;
        case ConnectionMode::Unknown:
            break;
    }
    // Also reached by a value outside the enumerators, not just by Unknown.
    return RemoteTransportMode::Unknown;
}

RemoteConnectionPhase portConnectionPhase(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::Idle:
            return RemoteConnectionPhase::Idle;
        case ConnectionPhase::GameStreamConnecting:
            return RemoteConnectionPhase::GameStreamConnecting;
        // Both transports share one connected phase here; the mode field is what still tells them
        // apart.
        case ConnectionPhase::GameStreamConnected:
        case ConnectionPhase::WebRtcConnected:
            return RemoteConnectionPhase::Connected;
        case ConnectionPhase::Failed:
            return RemoteConnectionPhase::Failed;
        // Recovering and falling back are neither idle, connected nor failed for the pages, so
        // both end as Other.
        case ConnectionPhase::GameStreamSignalingRecovering:
        case ConnectionPhase::WebRtcFallbackConnecting:
            break;
    }
    return RemoteConnectionPhase::Other;
}

}  // namespace

RemoteConnectionState remoteConnectionState(const ConnectionState& state) {
    RemoteConnectionState shown{.mode = portTransportMode(state.mode),
                                .phase = portConnectionPhase(state.phase),
                                .isConnected = state.isConnected,
                                .errorMessage = state.errorMessage,
                                .gameStreamUsesStunP2P = state.gameStreamUsesStunP2P,
                                .reconnecting = state.reconnecting};
    // A surface needs both a texture and a size. With a texture but no dimensions yet,
    // videoSurface stays unset.
    if (state.videoSurface && state.gameStreamVideoDimensions) {
        shown.videoSurface = RemoteVideoSurface{state.videoSurface->textureId, state.gameStreamVideoDimensions->width,
                                                state.gameStreamVideoDimensions->height};
    }
    if (state.gameStreamMedia) {
        const GameStreamMediaInfo& media = *state.gameStreamMedia;
        shown.gameStreamCursorEmbedded = media.cursorEmbeddedInVideo;
        shown.gameStreamEncoder = media.encoderName;
        shown.gameStreamMediaLabel = media.label();
    }
    // Independent of the texture: the label can be present while videoSurface is still empty.
    if (state.gameStreamVideoDimensions) {
        shown.videoDimensionsLabel = state.gameStreamVideoDimensions->label();
    }
    return shown;
}

// Only eventType changes its type, from a UTF-8 std::string to QString; the other fields pass
// through as they are.
bool ManagerRemoteConnectionSession::sendGameStreamGamepadEvent(const GamepadEvent& event) {
    return manager_.sendGameStreamGamepadEvent({.gamepadId = event.gamepadId,
                                                .eventType = QString::fromStdString(event.eventType),
                                                .button = event.button,
                                                .pressed = event.pressed,
                                                .axis = event.axis,
                                                .value = event.value});
}

ManagerRemoteConnectionSession::ManagerRemoteConnectionSession(ConnectionManagerNotifier& manager, QObject* parent)
    : RemoteConnectionSession(parent), manager_(manager) {
    // Signal to signal, so no state is cached here; a slot that calls state() reads the manager at
    // that moment.
    QObject::connect(&manager_, &ConnectionManagerNotifier::stateChanged, this, &RemoteConnectionSession::stateChanged);
}

}  // namespace lumaris::app
