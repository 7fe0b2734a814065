/*
 * Stacks the remote session's widgets over one another and keeps them in step with the
 * controller's state. Clicks, toggle drags and dropped files go to the controller; its
 * stateChanged signal leads back to showState, which passes the new state to the widgets and ends
 * in placeChildren for geometry and stacking. toolbarShown_ holds the direction the toolbar was
 * last sent in, and the slide's finished handler and placeChildren both rely on it. The controller
 * is started by the first show event, not by the constructor.
 */
#include "ui/screens/remote_screen.hpp"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>

#include "ui/widgets/remote_overlays.hpp"
#include "ui/widgets/remote_video_view.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

// Top of the toolbar when slid out, in pixels. A toolbar taller than 100 would still show its
// lower edge at the end of the slide.
constexpr int kToolbarHiddenTop = -100;
constexpr int kToolbarSlideMs = 200;
constexpr std::chrono::seconds kUploadedNotice{2};
constexpr std::chrono::seconds kErrorCopiedNotice{2};

// Keeps the order of the URLs and leaves out those that are not local files, such as web links.
// Null data gives an empty list.
QStringList localFiles(const QMimeData* data) {
    QStringList paths;
    if (data == nullptr) return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    return paths;
}

}  // namespace

// The controller is built first because the video view takes a reference to it, and the toolbar
// before the slide that animates its position. The widgets are children of the page, so Qt deletes
// them with it.
RemoteScreen::RemoteScreen(Parts parts, QWidget* parent)
    : QWidget(parent),
      controller_(std::make_unique<RemoteScreenController>(std::move(parts.controller))),
      video_(new RemoteVideoView(*controller_, parts.textures, this)),
      overlay_(new RemoteConnectionOverlay(this)),
      banner_(new RemoteViewOnlyBanner(this)),
      toolbar_(new RemoteToolbar(std::move(parts.toolbar), this)),
      toggle_(new RemoteToolbarToggle(this)),
      dropVeil_(new RemoteDropVeil(this)),
      uploadBox_(new RemoteUploadBox(this)),
      leave_(new QAction(this)),
      toolbarSlide_(toolbar_, "pos") {
    setObjectName(QStringLiteral("remoteScreen"));
    // A plain QWidget subclass paints a style sheet background only with this attribute. The id
    // selector keeps the black off the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#remoteScreen { background: black; }"));
    setAcceptDrops(true);
    toolbarSlide_.setDuration(kToolbarSlideMs);
    toolbarSlide_.setEasingCurve(QEasingCurve::Linear);
    // Slid out, the toolbar is hidden, so that no key moves the focus onto its buttons.
    toolbar_->hide();
    // A finished slide-in ends here too and must leave the toolbar visible. The focus is looked up
    // before hide(), because hiding a widget takes the focus from it; if a toolbar button held it,
    // the video gets it.
    connect(&toolbarSlide_, &QAbstractAnimation::finished, this, [this] {
        if (toolbarShown_) return;
        const bool focused = toolbar_->isAncestorOf(QApplication::focusWidget());
        toolbar_->hide();
        if (focused) video_->setFocus(Qt::OtherFocusReason);
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        controller_->applicationActiveChanged(state == Qt::ApplicationActive);
    });

    RemoteScreenController& controller = *controller_;
    connect(&controller, &RemoteScreenController::stateChanged, this, &RemoteScreen::showState);
    connect(&controller, &RemoteScreenController::noticeRequested, this, &RemoteScreen::showNotice);
    connect(overlay_, &RemoteConnectionOverlay::retryRequested, this, [&controller] { controller.retryConnection(); });
    connect(overlay_, &RemoteConnectionOverlay::messageCopied, this, [this] {
        SnackBar::showNotice(*this, QStringLiteral("오류 내용을 클립보드에 복사했어요"), kErrorCopiedNotice);
    });
    // Escape leaves a session that has ended in an error; while the session is shown the key is the host's.
    leave_->setShortcut(Qt::Key_Escape);
    // The key works while the focus is on the page or on any of its children, such as the video. A
    // disabled action leaves it alone, and showState decides when it is enabled.
    leave_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(leave_);
    connect(leave_, &QAction::triggered, this, [&controller] { controller.disconnect(); });
    connect(toggle_, &RemoteToolbarToggle::tapped, this, [&controller] { controller.toggleToolbar(); });
    // The stored offset can lie outside a page that has shrunk, while the toggle is drawn clamped.
    // Storing the clamped offset first lets the drag begin where the toggle is seen: with 900
    // stored and 500 shown, a move of -10 would otherwise give 890, be clamped to 500 again and
    // move nothing.
    connect(toggle_, &RemoteToolbarToggle::dragStarted, this,
            [this, &controller] { controller.moveToolbarToggle(clampedToggleOffset()); });
    connect(toggle_, &RemoteToolbarToggle::dragged, this, [this, &controller](QPointF delta) {
        const QPointF moved = controller.state().toolbarToggleOffset + delta;
        controller.moveToolbarToggle(clampRemoteToolbarToggleOffset(moved, QSizeF(size()), {}));
    });
    connect(toolbar_, &RemoteToolbar::toggleFullscreenRequested, this,
            [&controller] { controller.toggleFullscreen(); });
    connect(toolbar_, &RemoteToolbar::disconnectRequested, this, [&controller] { controller.disconnect(); });
    connect(toolbar_, &RemoteToolbar::openFileManagerRequested, this, [&controller] { controller.openFileManager(); });
    showState();
}

// The body runs before any member or child widget is destroyed, so the slide ends while its target
// still exists.
RemoteScreen::~RemoteScreen() {
    toolbarSlide_.stop();
}

void RemoteScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A page hidden and shown again gets another show event; the flag keeps the controller from
    // being started twice and the focus from being taken again.
    if (started_) return;
    started_ = true;
    video_->setFocus(Qt::OtherFocusReason);
    controller_->start();
}

// Fits only the returned value to the page. The stored offset stays, so a page made smaller and
// then larger again puts the toggle back where it was, unless a drag began in between.
QPointF RemoteScreen::clampedToggleOffset() const {
    return clampRemoteToolbarToggleOffset(controller_->state().toolbarToggleOffset, QSizeF(size()), {});
}

void RemoteScreen::showState() {
    const RemoteScreenState& state = controller_->state();
    if (state.overlay)
        overlay_->show(*state.overlay);
    else
        overlay_->hide();
    leave_->setEnabled(state.overlay && (state.overlay->status == RemoteSessionStatus::Error ||
                                         state.overlay->status == RemoteSessionStatus::Disconnected));
    banner_->setVisible(state.viewOnlyBanner.has_value());
    if (state.viewOnlyBanner) banner_->setText(*state.viewOnlyBanner);
    dropVeil_->setVisible(state.isDraggingFiles);
    if (state.isUploading)
        uploadBox_->show(state.uploadFileName.value_or(QString()), state.uploadProgress, state.uploadBytesPerSecond);
    else
        uploadBox_->hide();
    toggle_->setToolbarShown(state.toolbarVisible);

    const RemoteConnectionState& connection = state.connection;
    const bool sessionConnected = state.viewer.status == RemoteSessionStatus::Connected;
    toolbar_->setModel({
        .sessionId = controller_->sessionId(),
        .hostPlatform = state.viewer.hostPlatform,
        .hostControlCapable = state.viewer.hostControlCapable,
        .isFullscreen = state.isFullscreen,
        .statsResolution = state.viewer.statsResolution,
        .statsCodec = state.viewer.statsCodec,
        .statsEncoder = state.viewer.statsEncoder,
        .gameStreamMediaLabel = connection.gameStreamMediaLabel,
        .videoDimensionsLabel = connection.videoDimensionsLabel,
        .transportLabel = remoteTransportLine(connection.mode, connection.gameStreamUsesStunP2P, sessionConnected,
                                              state.viewer.statsRoute),
        .encoderLabel = remoteEncoderLine(connection.gameStreamEncoder, state.viewer.statsEncoder),
    });
    // Sliding from the present position lets a toolbar in mid-slide turn round without a jump: at
    // -40 on its way in, it runs from -40 to -100, again in 200 ms. It is shown before a slide-in
    // because the last slide-out hid it.
    if (toolbarShown_ != state.toolbarVisible) {
        toolbarShown_ = state.toolbarVisible;
        toolbarSlide_.stop();
        toolbarSlide_.setStartValue(toolbar_->pos());
        toolbarSlide_.setEndValue(QPoint(0, toolbarShown_ ? 0 : kToolbarHiddenTop));
        if (toolbarShown_) toolbar_->show();
        toolbarSlide_.start();
    }
    placeChildren();
}

// The children overlap, so they are placed by hand instead of by a layout, after each resize and
// each state change. Each raise() puts its widget above all its siblings, so the last one raised
// ends on top, and the video, never raised here, stays at the bottom.
void RemoteScreen::placeChildren() {
    const QRect page = rect();
    video_->setGeometry(page);
    overlay_->setGeometry(page);
    banner_->place(page.size());
    toolbar_->resize(page.width(), toolbar_->sizeHint().height());
    // A running slide owns the toolbar's position; moving it here would make it jump whenever the
    // state changes in mid-slide.
    if (toolbarSlide_.state() != QAbstractAnimation::Running) toolbar_->move(0, toolbarShown_ ? 0 : kToolbarHiddenTop);
    toggle_->move(clampedToggleOffset().toPoint());
    dropVeil_->setGeometry(page);
    uploadBox_->setGeometry(page);
    // Bottom to top.
    overlay_->raise();
    banner_->raise();
    toolbar_->raise();
    toggle_->raise();
    dropVeil_->raise();
    uploadBox_->raise();
}

void RemoteScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeChildren();
}

void RemoteScreen::dragEnterEvent(QDragEnterEvent* event) {
    // A drag without URLs is left unaccepted and the controller is not told of it. One with only
    // web links passes, and yields an empty list at the drop.
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    controller_->dragEntered();
}

void RemoteScreen::dragLeaveEvent(QDragLeaveEvent* event) {
    QWidget::dragLeaveEvent(event);
    controller_->dragLeft();
}

void RemoteScreen::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so dropFiles is how the controller learns that the
    // drag is over; it is called even when no local file was found.
    event->acceptProposedAction();
    controller_->dropFiles(localFiles(event->mimeData()));
}

void RemoteScreen::showNotice(const QString& message, RemoteNoticeKind kind) {
    if (kind == RemoteNoticeKind::Error)
        SnackBar::showError(*this, message);
    else
        SnackBar::showNotice(*this, message, kUploadedNotice);
}

}  // namespace lumaris::app
