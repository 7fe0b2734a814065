/*
 * Shows the host's monitors as a button with a menu and passes the user's choice to the
 * controller. The controller holds the count and the selection; each `changed` signal rebuilds
 * button and menu from it, and its notices are passed on as the picker's own. The controller
 * starts once, after the picker is first shown.
 */
#include "ui/widgets/monitor_picker.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

const QString kMonitor = QStringLiteral("🖥");
const QColor kBlue(33, 150, 243);

}  // namespace

MonitorPicker::MonitorPicker(MonitorPickerController::Parts parts, QWidget* parent)
    : QWidget(parent),
      controller_(new MonitorPickerController(parts, this)),
      button_(new QToolButton),
      menu_(new QMenu(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(button_);
    button_->setToolTip(QStringLiteral("Select host monitor"));
    button_->setAccessibleName(button_->toolTip());
    button_->setPopupMode(QToolButton::InstantPopup);
    button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button_->setIcon(glyphIcon(kMonitor, Qt::white, 20));
    button_->setMenu(menu_);
    connect(controller_, &MonitorPickerController::changed, this, &MonitorPicker::showMonitors);
    connect(controller_, &MonitorPickerController::noticeRequested, this, &MonitorPicker::notice);
    // Sets the button up before the controller has started and sent its first change.
    showMonitors();
}

void MonitorPicker::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again whenever the toolbar is hidden and shown; the flag keeps the
    // controller from starting twice.
    if (started_) return;
    started_ = true;
    // After the first frame, as the picker's own start.
    QTimer::singleShot(0, controller_, &MonitorPickerController::start);
}

void MonitorPicker::showMonitors() {
    const int count = controller_->monitorCount();
    const int selected = controller_->selectedMonitor();
    // Only the button hides. The picker itself stays visible, so it still gets the show event that
    // starts the controller.
    button_->setVisible(count > 1);
    // Monitors count from 0 in the controller and from 1 on screen: index 0 reads "1".
    button_->setText(QString::number(selected + 1));
    // The menu owns the actions it made, so clearing deletes them together with their connections.
    menu_->clear();
    for (int index = 0; index < count; ++index) {
        const bool chosen = index == selected;
        QAction* item = menu_->addAction(glyphIcon(kMonitor, chosen ? kBlue : QColor(Qt::gray), 18),
                                         QStringLiteral("Monitor ") + QString::number(index + 1));
        item->setCheckable(true);
        item->setChecked(chosen);
        connect(item, &QAction::triggered, controller_, [this, index] { controller_->choose(index); });
    }
}

}  // namespace lumaris::app
