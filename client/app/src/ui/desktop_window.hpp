#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <optional>

#include "core/bounded_task.hpp"
#include "core/clock.hpp"
#include "core/desktop_session_exit_dispatcher.hpp"
#include "ui/window_arguments.hpp"

class QWidget;

namespace lumaris::app {

// The window's behaviour on the desktop: it is shown and focused at start, and its close button
// never ends the main window's process. Closing hides the window (within 750 ms) and then leaves
// the remote session shown on "/remote/" or "/files/", all within 3 s; the main window's process
// stays up (the program brings it back when the application is reopened), a secondary window's
// ends with status 0 whatever the clean-up does. Lives on the UI thread; the window and the
// parts must outlive it.
class DesktopWindow final : public QObject {
public:
    struct Parts {
        Clock& clock;
        WindowArguments arguments;
        // The router's current location; empty before the root exists.
        std::function<QString()> location;
        // Ending the viewer session of a session id, and the connection manager's connection;
        // either is absent while this build has none.
        std::function<QCoro::Task<>(QString sessionId)> disconnectViewerSession;
        std::function<QCoro::Task<>()> disconnectConnectionManager;
        // The remote screen's way out, when it has registered one.
        DesktopSessionExitDispatcher* exitDispatcher = nullptr;
        std::function<void(int status)> exitProcess;
    };

    DesktopWindow(QWidget& window, Parts parts);
    ~DesktopWindow() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<BoundedTask> captureRemoteSessionDisconnect() const;
    QCoro::Task<> hideWindow();
    void closeMainWindow();
    void closeSecondaryWindow();

    QWidget& window_;
    Parts parts_;
};

}  // namespace lumaris::app
