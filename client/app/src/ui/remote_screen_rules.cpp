/*
 * Turns snapshots of the connection and of the viewer session into what the remote page displays:
 * overlay, banner, toolbar toggle position, upload line and cursor rectangle. The functions keep
 * no state between calls, so the same input gives the same result and the caller asks again after
 * a change. The overlay takes two steps: one function picks the status, message and retry flag,
 * another turns a status and message into text. Drawing the cursor likewise splits into whether it
 * may be drawn and where it goes.
 */
#include "ui/remote_screen_rules.hpp"

#include <algorithm>

#include "session/session_state.hpp"

namespace lumaris::app {
namespace {

// These two add up to kRemoteToolbarToggleReach in the header, which spells out 8 + 38 itself, so
// a change here needs the same change there.
constexpr double kToggleMargin = 8;
constexpr double kToggleExtent = 38;

const QString kPictureStopped = QStringLiteral("The picture from the host stopped");

// The errors after which a tap on the overlay tries to reconnect.
bool offersRetry(const std::optional<QString>& message) {
    // The session says "Reconnection failed — tap to try again" once its reconnect budget is spent.
    return message && (message->startsWith(u"Reconnection failed") || *message == kHostStoppedAnswering);
}

}  // namespace

std::optional<RemoteOverlayModel> remoteConnectionOverlay(const RemoteConnectionState& connection,
                                                          const RemoteViewerState& viewer) {
    const bool failed = connection.phase == RemoteConnectionPhase::Failed;
    // The picture on screen is frozen or gone, whatever the viewer session beside GameStream says
    // meanwhile (connected, or an error of its own transport to the lost host).
    if (connection.reconnecting && !failed)
        return RemoteOverlayModel{RemoteSessionStatus::Reconnecting, kPictureStopped, false};
    // Either path being connected hides the overlay, so a failed connection goes unmentioned while
    // the viewer session is connected.
    if (connection.mode == RemoteTransportMode::GameStreamDirect && connection.isConnected) return std::nullopt;
    if (viewer.status == RemoteSessionStatus::Connected) return std::nullopt;
    RemoteOverlayModel overlay;
    if (failed)
        overlay.status = RemoteSessionStatus::Error;
    else if (connection.phase == RemoteConnectionPhase::GameStreamConnecting &&
             viewer.status == RemoteSessionStatus::Disconnected)
        overlay.status = RemoteSessionStatus::Connecting;
    else
        overlay.status = viewer.status;
    // The message follows the status: a failed connection shows its own error, even when the
    // viewer session has one too.
    overlay.message = failed ? connection.errorMessage : viewer.errorMessage;
    // Retry is judged from the viewer session alone, by the wording of its error, so rewording
    // that error can switch the tap off.
    overlay.retry = viewer.status == RemoteSessionStatus::Error && offersRetry(viewer.errorMessage);
    return overlay;
}

QString remoteOverlayText(RemoteSessionStatus status, const std::optional<QString>& message) {
    switch (status) {
        case RemoteSessionStatus::Connecting:
            return QStringLiteral("Connecting...");
        case RemoteSessionStatus::Reconnecting:
            if (!message || message->isEmpty()) return QStringLiteral("Reconnecting...");
            return QStringLiteral("Reconnecting...\n") + *message;
        case RemoteSessionStatus::Disconnected:
            return QStringLiteral("Disconnected");
        case RemoteSessionStatus::Error:
            if (!message || message->isEmpty()) return QStringLiteral("Connection Error");
            return QStringLiteral("Connection Error\n") + *message;
        case RemoteSessionStatus::Connected:
            break;
    }
    // Reached for Connected; with no default case, compilers can warn when a new status is not
    // handled.
    return {};
}

std::optional<QString> remoteViewOnlyBanner(const RemoteViewerState& viewer) {
    if (viewer.status != RemoteSessionStatus::Connected || viewer.remoteInputAvailable) return std::nullopt;
    // The stock sentence replaces an absent reason only; an empty one is returned as it is.
    return viewer.remoteInputUnavailableReason.value_or(QStringLiteral("This host is available in view-only mode."));
}

QPointF clampRemoteToolbarToggleOffset(QPointF offset, QSizeF size, QMarginsF padding) {
    const double minX = padding.left() + kToggleMargin;
    const double minY = padding.top() + kToggleMargin;
    // std::clamp needs its lower bound not above its upper one. With no padding, a width of 800
    // gives 754, while a width of 40 gives -6, which is raised to 8.
    const double maxX = std::max(minX, size.width() - padding.right() - kToggleMargin - kToggleExtent);
    const double maxY = std::max(minY, size.height() - padding.bottom() - kToggleMargin - kToggleExtent);
    return {std::clamp(offset.x(), minX, maxX), std::clamp(offset.y(), minY, maxY)};
}

QString formatUploadSpeed(double bytesPerSecond) {
    constexpr double kMiB = 1048576;
    constexpr double kKiB = 1024;
    // The unit is chosen before rounding, so 1048575 B/s reads "1024 KB/s", not "1.0 MB/s".
    if (bytesPerSecond >= kMiB) return QString::number(bytesPerSecond / kMiB, 'f', 1) + QStringLiteral(" MB/s");
    if (bytesPerSecond >= kKiB) return QString::number(bytesPerSecond / kKiB, 'f', 0) + QStringLiteral(" KB/s");
    return QString::number(bytesPerSecond, 'f', 0) + QStringLiteral(" B/s");
}

QString uploadProgressLine(double progress, double bytesPerSecond) {
    // Progress is a fraction: 0.42 at 2048 B/s gives "42%   2 KB/s".
    QString line = QString::number(progress * 100, 'f', 0) + u'%';
    if (bytesPerSecond > 0) line += QStringLiteral("   ") + formatUploadSpeed(bytesPerSecond);
    return line;
}

bool remoteCursorEmbedded(const RemoteConnectionState& connection, const RemoteViewerState& viewer) {
    if (connection.mode == RemoteTransportMode::GameStreamDirect)
        return connection.gameStreamCursorEmbedded.value_or(false);
    return viewer.cursorEmbeddedInVideo;
}

bool remoteCursorDrawable(const std::optional<RemoteCursorFrame>& cursor) {
    // An image may be present yet null, hence both tests.
    return cursor && cursor->image && !cursor->image->isNull() && cursor->visible && cursor->appliesToSelectedMonitor;
}

std::optional<QRectF> remoteCursorOverlayRect(const RemoteCursorFrame& cursor, QPointF localPointer) {
    if (!cursor.image || cursor.image->isNull()) return std::nullopt;
    const double scaleX = cursor.placement ? cursor.placement->scaleX : cursor.scale;
    const double scaleY = cursor.placement ? cursor.placement->scaleY : cursor.scale;
    // A placement is already the top-left corner, so the hotspot is not subtracted from it.
    // Without one, a pointer at (100, 50), hotspot (4, 4) and scale 2 give (92, 42). Visibility
    // and monitor are not looked at here; remoteCursorDrawable covers them.
    const QPointF topLeft = cursor.placement ? cursor.placement->position
                                             : QPointF(localPointer.x() - cursor.hotspot.x() * scaleX,
                                                       localPointer.y() - cursor.hotspot.y() * scaleY);
    return QRectF(topLeft, QSizeF(cursor.image->width() * scaleX, cursor.image->height() * scaleY));
}

}  // namespace lumaris::app
