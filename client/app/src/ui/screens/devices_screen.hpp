#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/devices_controller.hpp"

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace lumaris::app {

class IconButton;
class ProgressDialog;

// The page at "/devices": the account's devices with their platform, online state and PIN, a
// refresh action, and per device (but this one) connecting and deleting. It shows what its
// controller asks of it.
class DevicesScreen final : public QWidget, public DevicesPrompts {
    Q_OBJECT

public:
    explicit DevicesScreen(QWidget* parent = nullptr);

    void showState(const DevicesScreenState& state);

    QCoro::Task<std::optional<PinEntry>> askPin(QString deviceLabel) override;
    void showProgress(bool shown) override;
    void showError(const QString& message) override;
    QCoro::Task<bool> confirmDeleteDevice(QString deviceLabel) override;
    void showNotice(const QString& message, std::chrono::milliseconds duration) override;

Q_SIGNALS:
    void backRequested();
    void refreshRequested();
    void connectRequested(const QString& deviceId);
    void deleteRequested(const QString& deviceId);

private:
    QWidget* cardFor(const Device& device, bool isThisDevice);

    IconButton* refresh_;
    QStackedWidget* body_;
    QWidget* list_;
    QVBoxLayout* cards_;
    QPointer<ProgressDialog> progress_;
};

}  // namespace lumaris::app
