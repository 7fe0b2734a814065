#pragma once

#include <QFrame>

#include "account/device.hpp"

namespace lumaris::app {

// One device of the account: its platform symbol, its label (with "  (this device)"), whether it
// is online and PIN-protected, and, when offered, a delete button and (online) a chevron. A click
// on the card connects when connecting is offered.
class DeviceCard final : public QFrame {
    Q_OBJECT

public:
    DeviceCard(const Device& device, bool isThisDevice, bool canConnect, bool canDelete, QWidget* parent = nullptr);

Q_SIGNALS:
    void connectRequested();
    void deleteRequested();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    const bool canConnect_;
};

}  // namespace lumaris::app
