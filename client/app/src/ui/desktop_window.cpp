#include "ui/desktop_window.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include "ui/ui_logging.hpp"

namespace lumaris::app {

DesktopWindow::DesktopWindow(QWidget& window, WindowArguments arguments)
    : window_(window), arguments_(std::move(arguments)) {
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
    event->ignore();
    if (arguments_.isSecondaryWindow) {
        qCInfo(mainLog) << "Secondary window close — exiting viewer process";
        window_.hide();
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    } else {
        qCInfo(mainLog) << "macOS window close — hiding window";
        window_.hide();
    }
    return true;
}

}  // namespace lumaris::app
