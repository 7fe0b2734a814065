#pragma once

#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

#include "ui/remote_session_ports.hpp"

namespace lumaris::app {

// The full-page overlay over the video while the session is not shown connected.
struct RemoteOverlayModel {
    RemoteSessionStatus status = RemoteSessionStatus::Connecting;
    std::optional<QString> message;
    // Tapping the overlay starts a new reconnect.
    bool retry = false;

    bool operator==(const RemoteOverlayModel&) const = default;
};

// None while a direct GameStream connection is connected or the viewer session is; otherwise the
// failed connection's error, a live session that reconnects, a GameStream start-up, or the viewer
// session's own status.
std::optional<RemoteOverlayModel> remoteConnectionOverlay(const RemoteConnectionState& connection,
                                                          const RemoteViewerState& viewer);

// "Connecting...", "Reconnecting...", "Disconnected", "Connection Error" (with the message on a
// second line when there is one); empty when connected.
QString remoteOverlayText(RemoteSessionStatus status, const std::optional<QString>& message);

// The view-only banner's text while the connected host takes no input; none otherwise.
std::optional<QString> remoteViewOnlyBanner(const RemoteViewerState& viewer);

// How far the toolbar toggle reaches from the page's left edge in its home corner at (8, 8): the
// toolbar's row of buttons starts beyond it, so that the toggle covers none of them.
inline constexpr int kRemoteToolbarToggleReach = 8 + 38;

// The toolbar toggle's top-left corner kept 8 pixels inside the page's safe area (the button is
// 38 wide); a maximum below its minimum is raised to it.
QPointF clampRemoteToolbarToggleOffset(QPointF offset, QSizeF size, QMarginsF padding);

// "2 KB/s", "1.5 MB/s", "1023 B/s".
QString formatUploadSpeed(double bytesPerSecond);

// "<percent>%", and the speed after three spaces while it is known.
QString uploadProgressLine(double progress, double bytesPerSecond);

// The cursor is drawn into the video by the host.
bool remoteCursorEmbedded(const RemoteConnectionState& connection, const RemoteViewerState& viewer);

// Where the cursor image is painted in the view: at the session's placement, or with its hotspot
// under the local pointer, scaled from shape pixels; none without a drawable image.
std::optional<QRectF> remoteCursorOverlayRect(const RemoteCursorFrame& cursor, QPointF localPointer);

// The cursor image can be drawn: a shape, visible, on the selected monitor.
bool remoteCursorDrawable(const std::optional<RemoteCursorFrame>& cursor);

}  // namespace lumaris::app
