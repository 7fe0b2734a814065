/*
 * Keeps the latest known host cursor and works out where and how large to draw it over the local
 * video. Each cursor message is merged with the stored cursor, any shape it carries is checked,
 * and the result is stored before the listener hears of it. The placement and scale queries change
 * nothing; they combine a cursor with the current frame size, view size and selected monitor.
 */
#include "core/remote_view_transform.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// The host's cursor: merged from its messages, and placed on the local video view.
namespace lumaris::app {

void RemoteSessionNotifier::handleCursorMessage(const QJsonObject& message) {
    // An empty result leaves cursor_ as it was and the listener uncalled.
    auto merged = mergeRemoteCursorMessage(cursor_, message);
    if (!merged) {
        qCDebug(remoteSessionLog) << "Dropped stale or malformed cursor update";
        return;
    }
    if (merged->shapeBytes) {
        const CursorShape shape = cursorShapeOf(*merged, *merged->shapeBytes);
        if (const auto checked = checkCursorShape(shape); !checked) {
            // The shape goes; the position and visibility that came with it still apply.
            static const QString kKind = QStringLiteral("Ignoring malformed cursor shape");
            refuse(kKind, kKind + QStringLiteral(": %1 (type %2, %3 x %4, pitch %5, %6 bytes)")
                                      .arg(QString::fromUtf8(lumaris::app::message(checked.error())))
                                      .arg(shape.type)
                                      .arg(shape.width)
                                      .arg(shape.height)
                                      .arg(shape.pitch)
                                      .arg(shape.bytes.size()));
            // Dropped last, because the refusal text above still reads the size of these bytes.
            merged->shapeBytes.reset();
        }
    }
    cursor_ = std::move(merged);
    if (cursorListener_) cursorListener_(*cursor_);
}

bool RemoteSessionNotifier::cursorAppliesToSelectedMonitor(const CursorData& cursor) const {
    // A cursor that names no capture output applies to whichever monitor is selected.
    return !cursor.captureOutput || *cursor.captureOutput == monitors_.selectedCaptureOutput();
}

std::optional<RemoteCursorPlacement> RemoteSessionNotifier::remoteCursorPlacement(const CursorData& cursor) const {
    if (!cursorAppliesToSelectedMonitor(cursor)) return std::nullopt;
    return mapRemoteCursorPlacement(cursor, remoteFrameSize_, localViewSize_);
}

double RemoteSessionNotifier::getCursorScale() const {
    const auto shown = RemoteViewTransform::fittedVideoRect(localViewSize_, remoteFrameSize_);
    // A frame 1920 wide shown 960 wide gives 0.5; without a fitted rectangle the scale is 1.0.
    return shown ? shown->width() / remoteFrameSize_.width() : 1.0;
}

}  // namespace lumaris::app
