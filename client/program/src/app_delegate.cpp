/*
 * Keeps the process running without windows, brings one back on reopening, and ties the native
 * host's stop to Qt's aboutToQuit signal.
 */
#include "app_delegate.hpp"

#include <QApplication>
#include <QWidget>

#include "main_flutter_window.hpp"

namespace lumaris::program {

AppDelegate::AppDelegate(QApplication& application, HostCommandQueue& commands, MacOSGameStreamHostNativeBridge& host)
    : QObject(&application), commands_(commands), host_(host) {
    application.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    connect(&application, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

void AppDelegate::applicationShouldHandleReopen() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    QWidget* chosen = nullptr;
    for (QWidget* window : windows) {
        if (dynamic_cast<MainFlutterWindow*>(window) != nullptr) {
            chosen = window;
            break;
        }
    }
    if (chosen == nullptr && !windows.isEmpty()) chosen = windows.first();
    if (chosen == nullptr) return;
    // Clears only the minimized bit, so a maximized window comes back maximized.
    chosen->setWindowState(chosen->windowState() & ~Qt::WindowMinimized);
    chosen->show();
    chosen->raise();
    chosen->activateWindow();
}

void AppDelegate::applicationWillTerminate() {
    // Going through the queue keeps the stop in order with the host's other commands. The lambda
    // refers to the bridge itself, not to `this`.
    commands_.dispatchSync([&host = host_] { stopForApplicationTermination(host); }, kTerminationStopLimit);
}

}  // namespace lumaris::program
