#pragma once

#include <QObject>

#include "ui/window_arguments.hpp"

class QWidget;

namespace lumaris::app {

// The window's behaviour on the desktop: it is shown and focused at start, and its close button
// never ends the main window's process: the main window only hides (the program brings it back
// when the application is reopened), while a secondary window's process ends with status 0.
// Lives on the UI thread; the window must outlive it.
class DesktopWindow final : public QObject {
public:
    DesktopWindow(QWidget& window, WindowArguments arguments);
    ~DesktopWindow() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    const WindowArguments arguments_;
};

}  // namespace lumaris::app
