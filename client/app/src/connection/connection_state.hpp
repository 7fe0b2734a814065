#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "core/host_display_mode.hpp"
#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

enum class ConnectionMode { GameStreamDirect, WebRtcP2P, Unknown };

enum class ConnectionPhase {
    Idle,
    GameStreamConnecting,
    GameStreamConnected,
    GameStreamSignalingRecovering,
    WebRtcFallbackConnecting,
    WebRtcConnected,
    Failed,
};

// "gameStreamDirect", "webrtcP2P", "unknown".
QString toString(ConnectionMode mode);
// "idle", "gameStreamConnecting", ...
QString toString(ConnectionPhase phase);

// The negotiated GameStream media that the remote screen shows.
struct GameStreamMediaInfo {
    GsVideoCodec codec = GsVideoCodec::H264;
    std::optional<QString> encoderName;
    QString decoderName;
    bool hardwareAccelerated = false;
    std::optional<bool> cursorEmbeddedInVideo;

    // "H264 / libavcodec (SW)".
    QString label() const;

    bool operator==(const GameStreamMediaInfo&) const = default;
};

struct GameStreamVideoDimensions {
    int width = 1920;
    int height = 1080;

    // "1920x1080".
    QString label() const { return QStringLiteral("%1x%2").arg(width).arg(height); }

    bool operator==(const GameStreamVideoDimensions&) const = default;
};

// The decoder's texture that the remote view draws.
struct VideoSurfaceHandle {
    qint64 textureId = 0;

    bool operator==(const VideoSurfaceHandle&) const = default;
};

struct ConnectionStateChange;

// The viewer's one remote connection as the screens see it; replaced as a whole.
struct ConnectionState {
    ConnectionMode mode = ConnectionMode::Unknown;
    ConnectionPhase phase = ConnectionPhase::Idle;
    // Media is flowing to the user.
    bool isConnected = false;
    std::optional<QString> errorMessage;
    std::optional<VideoSurfaceHandle> videoSurface;
    std::optional<GameStreamMediaInfo> gameStreamMedia;
    std::optional<GameStreamVideoDimensions> gameStreamVideoDimensions;
    // The GameStream media path runs over public UDP.
    bool gameStreamUsesStunP2P = false;
    std::optional<std::vector<HostDisplayMode>> gameStreamDisplayModes;
    std::optional<HostDisplayMode> gameStreamCurrentDisplay;
    // A session that was live is being brought back: its picture stopped with the host's control
    // channel silent, or a recovery replaces its stream.
    bool reconnecting = false;

    // The fields `change` gives replace these; the error message is always replaced, so a change
    // that does not name it clears it; the clear flags empty their fields whatever else is given.
    ConnectionState copyWith(const ConnectionStateChange& change) const;

    bool operator==(const ConnectionState&) const = default;
};

struct ConnectionStateChange {
    std::optional<ConnectionMode> mode;
    std::optional<ConnectionPhase> phase;
    std::optional<bool> isConnected;
    std::optional<QString> errorMessage;
    std::optional<VideoSurfaceHandle> videoSurface;
    std::optional<GameStreamMediaInfo> gameStreamMedia;
    std::optional<GameStreamVideoDimensions> gameStreamVideoDimensions;
    std::optional<bool> gameStreamUsesStunP2P;
    std::optional<std::vector<HostDisplayMode>> gameStreamDisplayModes;
    std::optional<HostDisplayMode> gameStreamCurrentDisplay;
    std::optional<bool> reconnecting;
    // Clears the media and the video dimensions.
    bool clearGameStreamMedia = false;
    bool clearVideoSurface = false;
    // Clears the display modes and the current display.
    bool clearGameStreamDisplayModes = false;
};

}  // namespace lumaris::app
