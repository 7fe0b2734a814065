/*
 * Takes over the close event of one window: eventFilter() swallows it and picks the main or the
 * secondary path. Both capture the disconnect of the remote session on show, then start a
 * detached, time-limited task that hides the window and runs that disconnect. The main path also
 * asks the remote screen to exit, while the secondary path ends the process. The tasks may outlive
 * this object, so they hold copies and QPointers.
 */
#include "ui/desktop_window.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include "core/async_event.hpp"
#include "ui/ui_logging.hpp"

namespace lumaris::app {
namespace {

constexpr std::chrono::milliseconds kHideLimit(750);

QString describe(std::exception_ptr error) {
    try {
        // Rethrowing is the way to reach the exception's type; `error` must not be null here.
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QCoro::Task<> disconnectBoth(QCoro::Task<> viewer, QCoro::Task<> manager) {
    std::exception_ptr failure;
    try {
        co_await std::move(viewer);
    } catch (...) {
        // Kept for later because a catch block cannot co_await, and the manager must be awaited
        // even when the viewer failed. If both fail, the viewer's error is the one rethrown.
        failure = std::current_exception();
    }
    try {
        co_await std::move(manager);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// Fills the place of an absent part, so that disconnectBoth() has two tasks to await.
QCoro::Task<> nothing() {
    co_return;
}

}  // namespace

DesktopWindow::DesktopWindow(QWidget& window, Parts parts) : window_(window), parts_(std::move(parts)) {
    if (!parts_.exitProcess) parts_.exitProcess = [](int status) { QCoreApplication::exit(status); };
    window_.installEventFilter(this);
    window_.show();
    window_.raise();
    window_.activateWindow();
}

DesktopWindow::~DesktopWindow() {
    window_.removeEventFilter(this);
}

bool DesktopWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &window_ || event->type() != QEvent::Close) return false;
    // Ignoring the event tells Qt to keep the window open; returning true below keeps it from the
    // window's own close handler.
    event->ignore();
    if (parts_.arguments.isSecondaryWindow)
        closeSecondaryWindow();
    else
        closeMainWindow();
    return true;
}

std::optional<BoundedTask> DesktopWindow::captureRemoteSessionDisconnect() const {
    const QString location = parts_.location ? parts_.location() : QString();
    if (!location.startsWith(u"/remote/") && !location.startsWith(u"/files/")) return std::nullopt;
    // The id is what follows the last slash: "/remote/abc" gives "abc".
    const QString sessionId = location.mid(location.lastIndexOf(u'/') + 1);
    auto viewer = parts_.disconnectViewerSession;
    auto manager = parts_.disconnectConnectionManager;
    return [sessionId, viewer, manager]() -> QCoro::Task<> {
        qCInfo(mainLog) << "Disconnecting remote session before closing...";
        // Failures are logged here and go no further, so the task that awaits the disconnect
        // carries on as after a success.
        try {
            // Both start at once, before either is awaited.
            QCoro::Task<> viewerDone = viewer ? viewer(sessionId) : nothing();
            QCoro::Task<> managerDone = manager ? manager() : nothing();
            co_await disconnectBoth(std::move(viewerDone), std::move(managerDone));
            qCInfo(mainLog) << "Remote session disconnected";
        } catch (...) {
            qCCritical(mainLog).noquote()
                << "Failed to disconnect remote session: " + describe(std::current_exception());
        }
    };
}

QCoro::Task<> DesktopWindow::hideWindow() {
    const QPointer<QWidget> window(&window_);
    Clock& clock = parts_.clock;
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    BoundedTask hide = [window]() -> QCoro::Task<> {
        if (window) window->hide();
        co_return;
    };
    BoundedTaskHandlers hooks{.onTimeout = [] { qCCritical(mainLog) << "macOS window hide timed out"; }};
    co_await runBoundedTask(clock, std::move(hide), kHideLimit, std::move(hooks));
}

void DesktopWindow::closeMainWindow() {
    const bool remoteShown = parts_.exitDispatcher != nullptr && parts_.exitDispatcher->hasExitHandler();
    // Captured before requestExit() below, which may move the router off the page that holds the
    // session id.
    auto cleanup = captureRemoteSessionDisconnect();
    qCInfo(mainLog).noquote() << (remoteShown ? "macOS window close — exiting remote session and hiding window"
                                              : "macOS window close — hiding window");
    const QPointer<DesktopWindow> self(this);
    runDetachedBoundedTask(
        parts_.clock,
        [self, cleanup]() -> QCoro::Task<> {
            // With this object gone the hide is skipped, but the disconnect still runs.
            if (self) co_await self->hideWindow();
            if (cleanup) co_await (*cleanup)();
        },
        {
            .onError =
                [](std::exception_ptr error) {
                    qCCritical(mainLog).noquote()
                        << "macOS remote cleanup failed after window close: " + describe(error);
                },
            .onTimeout = [] { qCCritical(mainLog) << "macOS remote cleanup timed out after window close"; },
        });
    // Depends on a registered handler, not on the location, so a "/files/" page without one is
    // disconnected but not asked to exit.
    if (remoteShown) parts_.exitDispatcher->requestExit();
}

void DesktopWindow::closeSecondaryWindow() {
    auto cleanup = captureRemoteSessionDisconnect();
    qCInfo(mainLog) << "Secondary window close — exiting viewer process";
    const QPointer<DesktopWindow> self(this);
    // Copied out so that the process can still be ended when this object is gone.
    const auto exitProcess = parts_.exitProcess;
    runDetachedBoundedTask(parts_.clock,
                           [self, cleanup, exitProcess]() -> QCoro::Task<> {
                               if (self) co_await self->hideWindow();
                               if (cleanup) co_await (*cleanup)();
                               // Comes after the disconnect, which the end of the process would
                               // cut short.
                               exitProcess(0);
                           },
                           {
                               .onError = [exitProcess](std::exception_ptr) { exitProcess(0); },
                               .onTimeout = [exitProcess] { exitProcess(0); },
                           });
}

}  // namespace lumaris::app
