#pragma once

#include <QWidget>

#include "ui/monitor_picker_controller.hpp"

class QMenu;
class QToolButton;

namespace lumaris::app {

// The toolbar's host monitor picker: an empty box while the host reports at most one monitor, else
// a button with the menu of "Monitor <n>" entries with the selected one marked.
class MonitorPicker final : public QWidget {
    Q_OBJECT

public:
    MonitorPicker(MonitorPickerController::Parts parts, QWidget* parent = nullptr);

Q_SIGNALS:
    void notice(const QString& message, std::chrono::milliseconds duration);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showMonitors();

    MonitorPickerController* controller_;
    QToolButton* button_;
    QMenu* menu_;
    bool started_ = false;
};

}  // namespace lumaris::app
