#pragma once

#include <QString>

#include <optional>

namespace lumaris::app {

enum class SessionStatus { Connecting, Connected, Reconnecting, Disconnected, Error };

// "connecting", "connected"...
QString statusName(SessionStatus status);

// How the WebRTC transport's selected candidate pair reaches the host: both ends on their own
// addresses, one of them on an address that STUN found, or through a relay.
enum class WebRtcRoute { Unknown, Direct, StunP2P, Relay };

// The statistics overlay's texts; each empty until a sample fills it.
struct SessionStats {
    QString resolution;
    QString codec;
    // The host's own summary, kept by the host-message reader and copied into every sample.
    QString hostSummary;
    WebRtcRoute route = WebRtcRoute::Unknown;

    bool operator==(const SessionStats&) const = default;
};

struct SessionStateChange;

// What a session shows once its host stopped answering and the recovery gave up; a tap on it
// reconnects.
inline const QString kHostStoppedAnswering = QStringLiteral("The host stopped answering — tap to reconnect");

// The viewer's WebRTC session as the screens see it; replaced as a whole.
struct SessionState {
    SessionStatus status = SessionStatus::Connecting;
    SessionStats stats;
    std::optional<QString> errorMessage;
    bool cursorEmbeddedInVideo = false;
    bool remoteInputAvailable = true;
    std::optional<QString> remoteInputUnavailableReason;

    // Fields the change gives replace these. The error message is always the change's, so every
    // change that does not name one clears it; the unavailable reason is cleared only on request.
    SessionState copyWith(const SessionStateChange& change) const;

    bool operator==(const SessionState&) const = default;
};

struct SessionStateChange {
    std::optional<SessionStatus> status;
    std::optional<SessionStats> stats;
    std::optional<QString> errorMessage;
    std::optional<bool> cursorEmbeddedInVideo;
    std::optional<bool> remoteInputAvailable;
    std::optional<QString> remoteInputUnavailableReason;
    bool clearRemoteInputUnavailableReason = false;
};

}  // namespace lumaris::app
