/*
 * Turns connection modes and phases into fixed text and derives one connection state from another.
 * A change is applied to a copy in two passes, first the values it gives and then its clear flags,
 * so the source state stays as it was.
 */
#include "connection/connection_state.hpp"

namespace lumaris::app {
namespace {

// Chosen when the state field is itself optional. An absent value means "leave as is", so a change
// cannot empty such a field this way; that is what the clear flags are for.
template <typename T>
void replaceWhenGiven(std::optional<T>& field, const std::optional<T>& given) {
    if (given) field = given;
}

// Chosen for plain fields such as the mode or a bool: a given false overwrites true, while an
// absent value keeps it.
template <typename T>
void replaceWhenGiven(T& field, const std::optional<T>& given) {
    if (given) field = *given;
}

}  // namespace

QString GameStreamMediaInfo::label() const {
    // Whatever is neither H264 nor H265 is labelled AV1. H265 with decoder name "x" and hardware
    // decoding gives "H265 / x (HW)".
    const QString shortName = codec == GsVideoCodec::H264   ? QStringLiteral("H264")
                              : codec == GsVideoCodec::H265 ? QStringLiteral("H265")
                                                            : QStringLiteral("AV1");
    return shortName + QStringLiteral(" / ") + decoderName + QStringLiteral(" (") +
           (hardwareAccelerated ? QStringLiteral("HW") : QStringLiteral("SW")) + u')';
}

QString toString(ConnectionMode mode) {
    switch (mode) {
        case ConnectionMode::GameStreamDirect:
            return QStringLiteral("gameStreamDirect");
        case ConnectionMode::WebRtcP2P:
            return QStringLiteral("webrtcP2P");
        case ConnectionMode::Unknown:
            // Unknown shares the return below with values outside the enum, so the function
            // returns text for any input.
            break;
    }
    return QStringLiteral("unknown");
}

QString toString(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::Idle:
            return QStringLiteral("idle");
        case ConnectionPhase::GameStreamConnecting:
            return QStringLiteral("gameStreamConnecting");
        case ConnectionPhase::GameStreamConnected:
            return QStringLiteral("gameStreamConnected");
        case ConnectionPhase::GameStreamSignalingRecovering:
            return QStringLiteral("gameStreamSignalingRecovering");
        case ConnectionPhase::WebRtcFallbackConnecting:
            return QStringLiteral("webRtcFallbackConnecting");
        case ConnectionPhase::WebRtcConnected:
            return QStringLiteral("webRtcConnected");
        case ConnectionPhase::Failed:
            break;
    }
    return QStringLiteral("failed");
}

ConnectionState ConnectionState::copyWith(const ConnectionStateChange& change) const {
    ConnectionState next = *this;
    replaceWhenGiven(next.mode, change.mode);
    replaceWhenGiven(next.phase, change.phase);
    replaceWhenGiven(next.isConnected, change.isConnected);
    // Assigned without a test, unlike its neighbours: a state holding error "x", changed only in
    // its phase, comes out with no error.
    next.errorMessage = change.errorMessage;
    replaceWhenGiven(next.videoSurface, change.videoSurface);
    replaceWhenGiven(next.gameStreamMedia, change.gameStreamMedia);
    replaceWhenGiven(next.gameStreamVideoDimensions, change.gameStreamVideoDimensions);
    replaceWhenGiven(next.gameStreamUsesStunP2P, change.gameStreamUsesStunP2P);
    replaceWhenGiven(next.gameStreamDisplayModes, change.gameStreamDisplayModes);
    replaceWhenGiven(next.gameStreamCurrentDisplay, change.gameStreamCurrentDisplay);
    replaceWhenGiven(next.reconnecting, change.reconnecting);
    // The flags run after the replacements, so a change that both gives new media and sets this
    // flag ends with neither media nor dimensions.
    if (change.clearGameStreamMedia) {
        next.gameStreamMedia.reset();
        next.gameStreamVideoDimensions.reset();
    }
    if (change.clearVideoSurface) next.videoSurface.reset();
    if (change.clearGameStreamDisplayModes) {
        next.gameStreamDisplayModes.reset();
        next.gameStreamCurrentDisplay.reset();
    }
    return next;
}

}  // namespace lumaris::app
