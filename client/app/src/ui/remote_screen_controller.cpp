/*
 * Ties one remote page to its viewer and connection sessions, the input router, the native hook
 * and the gamepads. Session signals lead to refresh, which copies both session states into state_
 * and derives the overlay and banner; page actions change state_ directly, and both announce it
 * with stateChanged. start turns the hook on and connects, while disconnect and the destructor
 * share the ending through exiting_. Coroutines that use the controller after an await hold it by
 * QPointer, as it may be destroyed meanwhile.
 */
#include "ui/remote_screen_controller.hpp"

#include <QFileInfo>
#include <QPointer>

#include "core/bounded_task.hpp"
#include "core/remote_session_exit.hpp"
#include "ui/screen_awake_service.hpp"

namespace lumaris::app {
namespace {

using HookStep = std::function<QCoro::Task<>()>;

// The parameters are taken by value so that the coroutine owns them; the caller's strings may be
// gone when it resumes.
QCoro::Task<> invokeHook(engine::MethodChannel channel, std::string method, bool value, QString failurePrefix,
                         ConsoleWriter print) {
    const engine::MethodResult result = co_await channel.invoke(method, value);
    // A program without the hook has nothing to switch.
    if (!result.isError()) co_return;
    print(failurePrefix + QString::fromStdString(result.failureText(method, channel.name())));
}

// The sessions belong to the session source, which outlives every page.
QCoro::Task<> disconnectBoth(RemoteViewerSession* viewer, RemoteConnectionSession* connection) {
    // Both start before either is awaited.
    std::optional<QCoro::Task<>> viewerDone;
    std::optional<QCoro::Task<>> connectionDone;
    if (viewer) viewerDone.emplace(viewer->disconnect());
    if (connection) connectionDone.emplace(connection->disconnect());
    // The waits overlap: if the viewer needs 2 s and the connection 3 s, the whole takes about 3
    // s, not 5.
    if (viewerDone) co_await std::move(*viewerDone);
    if (connectionDone) co_await std::move(*connectionDone);
}

}  // namespace

// The lambdas read state_, videoView_ and exiting_ at each call, so the router and the native
// input follow later changes. native_ refers to input_, which must therefore live at least as
// long.
RemoteScreenController::RemoteScreenController(Parts parts, QObject* parent)
    : QObject(parent),
      parts_(std::move(parts)),
      input_({
          .sessionId = parts_.sessionId,
          .clock = parts_.clock,
          .gameStream = parts_.session.connection,
          .viewer = parts_.session.viewer,
          .videoSize = [this]() -> std::optional<QSizeF> {
              const auto& surface = state_.connection.videoSurface;
              if (!surface) return std::nullopt;
              return QSizeF(surface->width, surface->height);
          },
      }),
      native_({
          .clock = parts_.clock,
          .input = input_,
          .view = [this] { return videoView_; },
          .exiting = [this] { return exiting_; },
          .print = parts_.print,
      }) {
    // A requested exit takes the same path as disconnect on the page. The destructor unregisters
    // with the same key, this.
    if (parts_.exitDispatcher != nullptr) parts_.exitDispatcher->registerExitHandler(this, [this] { disconnect(); });
    if (parts_.messenger) {
        hook_.emplace("lumaris_remote/keyboard_hook", *parts_.messenger);
        hook_->setMethodCallHandler(
            [this](engine::MethodCall call, engine::MethodReply reply) { native_.handle(call, std::move(reply)); });
    }
    if (RemoteViewerSession* viewer = parts_.session.viewer) {
        QObject::connect(viewer, &RemoteViewerSession::stateChanged, this, &RemoteScreenController::refresh);
        QObject::connect(viewer, &RemoteViewerSession::cursorChanged, this, &RemoteScreenController::cursorChanged);
        QObject::connect(viewer, &RemoteViewerSession::transportReset, this,
                         &RemoteScreenController::handleTransportReset);
    }
    if (RemoteConnectionSession* connection = parts_.session.connection)
        QObject::connect(connection, &RemoteConnectionSession::stateChanged, this, &RemoteScreenController::refresh);
    QObject::connect(&parts_.settings, &SettingsNotifier::settingsChanged, this,
                     &RemoteScreenController::syncScreenAwake);
    // The signals tell only of changes from now on, so the present session states are read once
    // here.
    refresh();
    // After the page's first frame.
    QMetaObject::invokeMethod(this, &RemoteScreenController::syncScreenAwake, Qt::QueuedConnection);
}

RemoteScreenController::~RemoteScreenController() {
    // The disconnects below publish new session states at once; the page that follows this
    // controller is being torn down and must not be redrawn from here.
    if (parts_.session.viewer != nullptr) QObject::disconnect(parts_.session.viewer, nullptr, this, nullptr);
    if (parts_.session.connection != nullptr) QObject::disconnect(parts_.session.connection, nullptr, this, nullptr);
    // Kept before exiting_ is set: it tells whether disconnect has already run and started the
    // viewer's disconnect, which must not be started twice.
    const bool wasExiting = exiting_;
    if (parts_.exitDispatcher != nullptr) parts_.exitDispatcher->unregister(this);
    // Set before the releases, so that the recoveries that releaseRightButton schedules send
    // nothing more.
    exiting_ = true;
    // Held input is released while the sessions are still there to carry it; they are ended
    // further down.
    releaseRemoteInput();
    native_.releaseRightButton();
    if (state_.isFullscreen && parts_.setFullScreen) parts_.setFullScreen(false);
    if (gamepads_) gamepads_->stopForwarding();
    // The handler captures this, so a call arriving later must not find it installed.
    if (hook_) hook_->setMethodCallHandler({});
    // A disconnect waits for answers that only a running event loop brings: started while the
    // application ends, it would stay suspended for ever. The host is told at once instead.
    if (parts_.applicationEnding && parts_.applicationEnding()) {
        if (parts_.session.viewer != nullptr && !wasExiting) parts_.session.viewer->endSessionAsTheApplicationEnds();
        if (parts_.session.connection != nullptr) parts_.session.connection->endSessionAsTheApplicationEnds();
        return;
    }
    releaseScreenAwake();
    HookStep hookOff;
    if (hook_) {
        // Captures copies of the channel and the writer and not this, because the step may finish
        // after the controller is gone.
        hookOff = [channel = *hook_, print = parts_.print] {
            return invokeHook(channel, "setActive", false,
                              QStringLiteral("[RemoteScreen] Failed to deactivate native keyboard hook: "), print);
        };
    }
    // After disconnect the viewer is left out, but the connection is still ended here, since
    // disconnect on an ordinary page ends only the viewer.
    RemoteViewerSession* viewer = wasExiting ? nullptr : parts_.session.viewer;
    RemoteConnectionSession* connection = parts_.session.connection;
    // The first step is empty because the page is already being torn down and there is nowhere to
    // navigate.
    beginRemoteSessionExit([] {}, hookOff, [viewer, connection] { return disconnectBoth(viewer, connection); });
}

std::optional<RemoteCursorFrame> RemoteScreenController::cursor() const {
    return parts_.session.viewer != nullptr ? parts_.session.viewer->cursor() : std::nullopt;
}

void RemoteScreenController::refresh() {
    // A missing session counts as a default state, so the overlay and the banner are worked out
    // the same way with one session or two. Both states must be copied before the overlay is
    // derived from them.
    state_.viewer = parts_.session.viewer != nullptr ? parts_.session.viewer->state() : RemoteViewerState{};
    state_.connection =
        parts_.session.connection != nullptr ? parts_.session.connection->state() : RemoteConnectionState{};
    state_.overlay = remoteConnectionOverlay(state_.connection, state_.viewer);
    state_.viewOnlyBanner = remoteViewOnlyBanner(state_.viewer);
    Q_EMIT stateChanged();
}

QCoro::Task<> RemoteScreenController::start() {
    // Started but not awaited, so a slow answer from the hook does not hold up the connection.
    QCoro::Task<> hookOn = setNativeKeyboardHookActive(true);
    RemoteViewerSession* viewer = parts_.session.viewer;
    if (viewer == nullptr) co_return;
    // When the connection session manages this session, the viewer is not connected here and
    // gamepads are forwarded at once.
    if (parts_.session.connection != nullptr && parts_.session.connection->managesSession(parts_.sessionId)) {
        parts_.print(QStringLiteral(
            "[RemoteScreen] GameStream owns initial transport; deferring WebRTC until explicit fallback"));
        startGamepadForwarding();
        co_return;
    }
    const QPointer<RemoteScreenController> self(this);
    const QPointer<RemoteViewerSession> session(viewer);
    co_await session->connect();
    // Gamepads wait until the viewer's connect has finished, and are skipped if the controller was
    // destroyed in the meantime.
    if (self) self->startGamepadForwarding();
}

void RemoteScreenController::startGamepadForwarding() {
    // An existing service means that forwarding already runs, so a repeated call changes nothing.
    if (parts_.session.gamepads == nullptr || gamepads_) return;
    gamepads_ = std::make_unique<GamepadService>(*parts_.session.gamepads);
    // GameStream first; what it does not take goes to the WebRTC session.
    gamepads_->startForwarding([this](const GamepadEvent& event) {
        if (parts_.session.connection != nullptr && parts_.session.connection->sendGameStreamGamepadEvent(event))
            return;
        if (parts_.session.viewer != nullptr) parts_.session.viewer->sendGamepadEvent(event);
    });
}

QCoro::Task<> RemoteScreenController::setNativeKeyboardHookActive(bool active) {
    // Without a hook a finished task is returned, so callers can await the result in either case.
    if (!hook_) return [] -> QCoro::Task<> { co_return; }();
    return invokeHook(*hook_, "setActive", active,
                      QStringLiteral("[RemoteScreen] Failed to ") +
                          (active ? QStringLiteral("activate") : QStringLiteral("deactivate")) +
                          QStringLiteral(" native keyboard hook: "),
                      parts_.print);
}

void RemoteScreenController::setPointerCapture(bool enabled) {
    if (exiting_ || !hook_) return;
    // Nobody waits for the answer; invokeHook prints a failure by itself.
    invokeHook(*hook_, "setPointerCapture", enabled,
               QStringLiteral("[RemoteScreen] Failed to ") +
                   (enabled ? QStringLiteral("enable") : QStringLiteral("disable")) +
                   QStringLiteral(" native pointer capture: "),
               parts_.print);
}

void RemoteScreenController::syncScreenAwake() {
    const bool wanted = parts_.settings.settings().keepScreenAwakeWhileConnected && !exiting_;
    // The signal comes for other settings too. Comparing with the last request keeps those changes
    // from sending anything to the platform.
    if (screenAwakeRequested_ == wanted) return;
    screenAwakeRequested_ = wanted;
    if (parts_.messenger) ScreenAwakeService::setEnabled(*parts_.messenger, wanted, parts_.print);
}

// Switches the request off without comparing, unlike syncScreenAwake, so the platform is told even
// if nothing was requested.
void RemoteScreenController::releaseScreenAwake() {
    screenAwakeRequested_ = false;
    if (parts_.messenger) ScreenAwakeService::setEnabled(*parts_.messenger, false, parts_.print);
}

void RemoteScreenController::notifyViewSize(QSizeF size) {
    if (parts_.session.viewer != nullptr) parts_.session.viewer->setViewSize(size);
}

void RemoteScreenController::releaseRemoteInput() {
    input_.releaseGameStreamInput();
}

void RemoteScreenController::handleTransportReset() {
    // Input held over GameStream is released before the page hears of the reset.
    releaseRemoteInput();
    Q_EMIT transportReset();
}

void RemoteScreenController::applicationActiveChanged(bool active) {
    // An inactive window no longer receives the key and button releases, so what is held would
    // stay pressed on the host.
    if (!active)
        releaseRemoteInput();
    else if (parts_.session.viewer != nullptr)
        parts_.session.viewer->refreshAudioOutput();
}

void RemoteScreenController::toggleToolbar() {
    const bool visible = !state_.toolbarVisible;
    // The pointer is left free for the toolbar.
    if (visible) setPointerCapture(false);
    state_.toolbarVisible = visible;
    Q_EMIT stateChanged();
}

void RemoteScreenController::moveToolbarToggle(QPointF clampedOffset) {
    state_.toolbarToggleOffset = clampedOffset;
    Q_EMIT stateChanged();
}

void RemoteScreenController::toggleFullscreen() {
    state_.isFullscreen = !state_.isFullscreen;
    // The new state is announced before the window is changed. The destructor leaves full screen
    // again if the flag is still set.
    Q_EMIT stateChanged();
    if (parts_.setFullScreen) parts_.setFullScreen(state_.isFullscreen);
}

void RemoteScreenController::retryConnection() {
    // Retries only while the shown overlay offers it, so a late click after the overlay has
    // changed does nothing.
    if (state_.overlay && state_.overlay->retry && parts_.session.viewer != nullptr)
        parts_.session.viewer->retryReconnect();
}

void RemoteScreenController::dragEntered() {
    // The captured pointer is freed for the drag; dragLeft does not capture it again.
    setPointerCapture(false);
    state_.isDraggingFiles = true;
    Q_EMIT stateChanged();
}

void RemoteScreenController::dragLeft() {
    state_.isDraggingFiles = false;
    Q_EMIT stateChanged();
}

QCoro::Task<> RemoteScreenController::dropFiles(QStringList paths) {
    // Ends the drag display first, so that it also goes away when there is nothing to upload.
    dragLeft();
    if (paths.isEmpty() || parts_.session.viewer == nullptr) co_return;
    const QPointer<RemoteScreenController> self(this);
    const QPointer<RemoteViewerSession> viewer(parts_.session.viewer);
    const auto transport = co_await viewer->startFileTransport();
    // Either object may have been destroyed during the wait, so both are checked after each await
    // before they are used.
    if (!self || !viewer) co_return;
    if (!transport) {
        Q_EMIT noticeRequested(QStringLiteral("File transport failed: ") + transport.error(), RemoteNoticeKind::Error);
        co_return;
    }
    for (const QString& path : paths) {
        // Paths that do not exist are skipped without a notice.
        if (!QFileInfo::exists(path)) continue;
        // In "/tmp/a.txt" the last slash is at 4, so the name starts at 5: "a.txt". Without a
        // slash the index is -1 and the whole path is the name.
        const QString name = path.mid(path.lastIndexOf(u'/') + 1);
        state_.isUploading = true;
        state_.uploadFileName = name;
        state_.uploadProgress = 0;
        state_.uploadBytesPerSecond = 0;
        Q_EMIT stateChanged();
        // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
        auto progress = [self](double fraction, double bytesPerSecond) {
            if (!self) return;
            self->state_.uploadProgress = fraction;
            self->state_.uploadBytesPerSecond = bytesPerSecond;
            Q_EMIT self->stateChanged();
        };
        // Files go up one after another. A failed upload gives a notice and the loop goes on with
        // the next file.
        const auto uploaded = co_await viewer->uploadFile(path, std::move(progress));
        if (!self || !viewer) co_return;
        if (uploaded)
            Q_EMIT noticeRequested(name + QStringLiteral(" uploaded"), RemoteNoticeKind::Success);
        else
            Q_EMIT noticeRequested(name + QStringLiteral(" upload failed: ") + uploaded.error(),
                                   RemoteNoticeKind::Error);
    }
    // Reset after the loop and not between files, so the upload display stays up until the last
    // file is done.
    state_.isUploading = false;
    state_.uploadFileName.reset();
    state_.uploadProgress = 0;
    state_.uploadBytesPerSecond = 0;
    Q_EMIT stateChanged();
}

QCoro::Task<> RemoteScreenController::openFileManager() {
    // Held keys and buttons are released before the hook goes off, because their own releases may
    // not arrive through it afterwards.
    releaseRemoteInput();
    native_.releaseRightButton();
    const QPointer<RemoteScreenController> self(this);
    co_await setNativeKeyboardHookActive(false);
    if (!self || parts_.session.viewer == nullptr) co_return;
    const QPointer<RemoteViewerSession> viewer(parts_.session.viewer);
    const auto transport = co_await viewer->startFileTransport();
    if (!self) co_return;
    if (!transport) {
        Q_EMIT noticeRequested(QStringLiteral("File transport failed: ") + transport.error(), RemoteNoticeKind::Error);
    } else if (parts_.showFileManager) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto shown = parts_.showFileManager(parts_.sessionId);
        co_await std::move(shown);
    }
    // Reached after a failed transport as well as after the file manager has closed, so that the
    // page gets its keyboard hook back.
    if (self) co_await self->setNativeKeyboardHookActive(true);
}

void RemoteScreenController::disconnect() {
    // Makes a second request harmless: the exit dispatcher and the page may both ask for the
    // disconnect.
    if (exiting_) return;
    exiting_ = true;
    releaseRemoteInput();
    native_.releaseRightButton();
    releaseScreenAwake();
    // Copied out of the controller, because leaving the page can destroy it before the hook step
    // runs.
    std::optional<engine::MethodChannel> hook = hook_;
    const ConsoleWriter print = parts_.print;
    HookStep hookOff = [hook, print]() -> QCoro::Task<> {
        if (hook)
            co_await invokeHook(*hook, "setActive", false,
                                QStringLiteral("[RemoteScreen] Failed to deactivate native keyboard hook: "), print);
    };
    RemoteViewerSession* viewer = parts_.session.viewer;
    RemoteConnectionSession* connection = parts_.session.connection;
    // A monitor window ends its process after both sessions; an ordinary page goes back to "/" and
    // ends only the viewer here, leaving the connection to the destructor.
    if (parts_.monitorWindow) {
        // The process ends only once both sessions have let the host go, or the limit ran out.
        Clock& clock = parts_.clock;
        // Taken out of parts_ so that the last step does not need the controller.
        auto exitProcess = parts_.exitProcess;
        beginRemoteSessionExit([] {}, hookOff,
                               [&clock, viewer, connection, exitProcess]() -> QCoro::Task<> {
                                   co_await runBoundedTask(
                                       clock, [viewer, connection] { return disconnectBoth(viewer, connection); },
                                       kMonitorWindowExitLimit);
                                   if (exitProcess) exitProcess(0);
                               });
        return;
    }
    const QPointer<RemoteScreenController> self(this);
    beginRemoteSessionExit(
        [self] {
            // Navigation is skipped if the controller is already gone, since then the page has
            // been left.
            if (self && self->parts_.go) self->parts_.go(QStringLiteral("/"));
        },
        hookOff,
        [viewer]() -> QCoro::Task<> {
            if (viewer) co_await viewer->disconnect();
        });
}

}  // namespace lumaris::app
