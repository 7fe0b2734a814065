/*
 * Paints the remote session's picture and the host's cursor, and passes local mouse, wheel and key
 * events to the controller's input router. State and cursor changes, and new frames of the shown
 * texture, only schedule a repaint; paintEvent reads the controller's state afresh. The last local
 * pointer position is kept here because the cursor overlay is placed from it. Native mouse hooks
 * enter through the handleNative methods, which also keep the hardware-mouse and relative-mode
 * flags.
 */
#include "ui/widgets/remote_video_view.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "core/remote_view_transform.hpp"

namespace lumaris::app {
// `textures` may be null: no frame signal is connected then, and the view paints black plus any
// cursor overlay.
RemoteVideoView::RemoteVideoView(RemoteScreenController& controller, engine::TextureRegistry* textures, QWidget* parent)
    : QWidget(parent), controller_(controller), textures_(textures) {
    setObjectName(QStringLiteral("remoteVideoView"));
    // Without tracking, Qt sends moves only while a button is held, and both the overlay and the
    // host's pointer would stand still on a plain hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // No input method takes keys here: a dead key or an IME's keys go to the host as the keys they
    // are, and the host's own layout and input method compose them. Composed here, a dead key's
    // press never reached the host while its release did, and ´ with Space became an apostrophe.
    setAttribute(Qt::WA_OpaquePaintEvent);
    controller_.setVideoView(this);
    connect(&controller_, &RemoteScreenController::stateChanged, this, [this] {
        refreshCursor();
        update();
    });
    connect(&controller_, &RemoteScreenController::cursorChanged, this, [this] {
        refreshCursor();
        update();
    });
    if (textures_ != nullptr) {
        // The registry signals frames by texture id, so frames of textures not shown here cause no
        // repaint. Id 0 is ruled out first because shownTextureId() uses 0 for "none", and 0 == 0
        // would match.
        connect(textures_, &engine::TextureRegistry::frameAvailable, this, [this](qint64 id) {
            if (id != 0 && shownTextureId() == id) update();
        });
    }
    // Neither signal has fired yet, so the starting cursor shape is set by hand.
    refreshCursor();
}

std::optional<RemoteVideoSurface> RemoteVideoView::shownSurface() const {
    const RemoteConnectionState& connection = controller_.state().connection;
    if (!connection.isConnected || connection.mode != RemoteTransportMode::GameStreamDirect) return std::nullopt;
    return connection.videoSurface;
}

// A GameStream surface wins; whenever shownSurface() has none, the viewer's own texture id is
// used, which may be 0.
qint64 RemoteVideoView::shownTextureId() const {
    if (const auto surface = shownSurface()) return surface->textureId;
    return controller_.state().viewer.videoTextureId;
}

// Empty when the cursor cannot be drawn or is already part of the picture, where an overlay would
// show it twice. The result follows localPointer_, so that must be current before the call.
std::optional<QRectF> RemoteVideoView::cursorOverlayRect() const {
    const std::optional<RemoteCursorFrame> cursor = controller_.cursor();
    const RemoteScreenState& state = controller_.state();
    if (!remoteCursorDrawable(cursor) || remoteCursorEmbedded(state.connection, state.viewer)) return std::nullopt;
    return remoteCursorOverlayRect(*cursor, localPointer_);
}

// The local arrow gives way in three cases: the host's cursor is drawn here, it is visible on the
// selected monitor though not drawable, or the picture contains it. In the second case neither
// cursor is seen; otherwise an arrow would stand in for a shape the host chose.
void RemoteVideoView::refreshCursor() {
    const std::optional<RemoteCursorFrame> cursor = controller_.cursor();
    const RemoteScreenState& state = controller_.state();
    const bool hidden = remoteCursorDrawable(cursor) ||
                        (cursor && cursor->visible && cursor->appliesToSelectedMonitor) ||
                        remoteCursorEmbedded(state.connection, state.viewer);
    setCursor(hidden ? Qt::BlankCursor : Qt::ArrowCursor);
}

bool RemoteVideoView::sessionShown() const {
    return !controller_.state().overlay && !controller_.exiting();
}

bool RemoteVideoView::event(QEvent* event) {
    // Accepting the override keeps every shortcut of this application, Ctrl+Q among them, from
    // taking a key that is typed into the session.
    if (event->type() == QEvent::ShortcutOverride && sessionShown()) {
        // Once the override is accepted, Qt delivers the key as an ordinary press, which reaches
        // keyPressEvent.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

// QWidget asks this for Tab before keyPressEvent; false means focus did not move, so the key goes
// on to keyPressEvent.
bool RemoteVideoView::focusNextPrevChild(bool next) {
    // Tab and Shift+Tab are the host's keys while the session is shown, not moves of this focus.
    if (sessionShown()) return false;
    return QWidget::focusNextPrevChild(next);
}

void RemoteVideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The widget is marked opaque, so Qt clears nothing beforehand: the whole area must be filled,
    // or old pixels would stay in the bars around the picture.
    painter.fillRect(rect(), Qt::black);
    const qint64 textureId = shownTextureId();
    // No registry, id 0 or an id the registry does not know all leave the view black.
    if (const auto texture = textures_ != nullptr && textureId != 0 ? textures_->texture(textureId) : nullptr) {
        const QImage image = texture->copyPixelBuffer();
        // The GameStream picture is fitted by the stream's size, the WebRTC one by its own.
        const auto surface = shownSurface();
        const QSizeF picture = surface ? QSizeF(surface->width, surface->height) : QSizeF(image.size());
        const auto fitted = RemoteViewTransform::fittedVideoRect(QSizeF(size()), picture);
        if (!image.isNull() && fitted) painter.drawImage(*fitted, image);
    }
    // Drawn last to lie over the picture. The cursor and its image are dereferenced unchecked,
    // relying on cursorOverlayRect() having tested remoteCursorDrawable().
    if (const auto area = cursorOverlayRect()) painter.drawImage(*area, *controller_.cursor()->image);
}

void RemoteVideoView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The router's stored size doubles as the last size reported, so a resize to the same size, or
    // to an empty one, tells the controller nothing.
    if (width() <= 0 || height() <= 0 || QSizeF(size()) == controller_.input().viewSize()) return;
    controller_.input().setViewSize(QSizeF(size()));
    controller_.notifyViewSize(QSizeF(size()));
}

// `buttons` is the set held after the event, cut down to left (1), right (2) and middle (4).
// Pressing right while left is held gives 3; releasing left then gives 2. Back and forward buttons
// are dropped.
void RemoteVideoView::pointer(RemoteViewPointerKind kind, const QMouseEvent& event) {
    const int buttons = static_cast<int>(event.buttons() & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton));
    const bool control = event.modifiers().testFlag(Qt::ControlModifier);
    controller_.input().pointer({.kind = kind, .position = event.position(), .buttons = buttons}, 0, control);
}

void RemoteVideoView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    pointer(RemoteViewPointerKind::Down, *event);
}

void RemoteVideoView::mouseReleaseEvent(QMouseEvent* event) {
    pointer(RemoteViewPointerKind::Up, *event);
}

void RemoteVideoView::mouseMoveEvent(QMouseEvent* event) {
    // Stored before cursorOverlayRect() reads it. The update covers the whole view, which also
    // erases the cursor at its old place.
    localPointer_ = event->position();
    if (cursorOverlayRect()) update();
    pointer(RemoteViewPointerKind::Move, *event);
}

void RemoteVideoView::wheelEvent(QWheelEvent* event) {
    // Qt's wheel turns up as positive; remote scrolling is positive downwards.
    QPointF delta = -QPointF(event->pixelDelta());
    // A notch of 120 eighths of a degree scrolls 120 pixels.
    if (delta.isNull()) delta = -QPointF(event->angleDelta());
    controller_.input().pointer({.kind = RemoteViewPointerKind::Scroll,
                                 .position = event->position(),
                                 .buttons = static_cast<int>(event->buttons()),
                                 .scrollDelta = delta});
}

// Nothing is filtered here: auto-repeated presses are forwarded too, also while an overlay covers
// the session.
void RemoteVideoView::keyPressEvent(QKeyEvent* event) {
    controller_.input().key(*event);
}

void RemoteVideoView::keyReleaseEvent(QKeyEvent* event) {
    controller_.input().key(*event);
}

void RemoteVideoView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // A key held while focus moves away has its release delivered elsewhere, so the host would
    // otherwise keep it pressed.
    controller_.releaseRemoteInput();
}

void RemoteVideoView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    controller_.setPointerCapture(true);
}

void RemoteVideoView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    controller_.setPointerCapture(false);
}

// One-way: nothing in this class clears the flag again.
void RemoteVideoView::setHardwareMouseActive() {
    hardwareMouseActive_ = true;
}

void RemoteVideoView::activateRelativeHardwareMouse() {
    setHardwareMouseActive();
    setRelativeMode(true);
}

void RemoteVideoView::setRelativeMode(bool relative) {
    // Absolute hook events come through here one by one, so without this return each would print a
    // log line.
    if (relativeMode_ == relative) return;
    relativeMode_ = relative;
    controller_.print(QStringLiteral("[RemoteScreen] Android mouse mode=") +
                      (relative ? QStringLiteral("relative-centre-capture") : QStringLiteral("absolute")));
}

// An absolute position ends relative mode. `local` is in this view's coordinates.
void RemoteVideoView::handleNativeAbsoluteMouse(QPointF local) {
    setHardwareMouseActive();
    setRelativeMode(false);
    controller_.input().absoluteFromHook(local);
}

// A press counts only inside the view and where nothing covers it. A release is taken even
// outside, so that a press begun here can end; its point is moved to the nearest edge.
RemoteNativePointerTarget::SecondaryButtonAnswer RemoteVideoView::handleNativeSecondaryMouseButton(QPointF windowPoint,
                                                                                                   bool pressed) {
    // A positive size also keeps the clamp below valid, whose upper bounds are width - 1 and
    // height - 1.
    if (!isVisible() || width() <= 0 || height() <= 0) return {};
    QWidget* root = window();
    QPointF local = mapFrom(root, windowPoint);
    if (!QRectF(rect()).contains(local)) {
        if (pressed) return {};
        // In a view 800 wide, x = -5 becomes 0 and x = 900 becomes 799.
        local = QPointF(std::clamp(local.x(), 0.0, width() - 1.0), std::clamp(local.y(), 0.0, height() - 1.0));
    }
    if (pressed) {
        // Something drawn over the video there (the toolbar) keeps the click.
        QWidget* hit = root->childAt(windowPoint.toPoint());
        if (hit != this && (hit == nullptr || !isAncestorOf(hit))) return {};
    }
    // The pointer is moved to the spot first; the answer then carries the same spot in the host's
    // coordinates.
    handleNativeAbsoluteMouse(local);
    return {.accepted = true, .remotePosition = controller_.input().remotePosition(local)};
}

}  // namespace lumaris::app
