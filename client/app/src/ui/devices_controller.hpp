#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <optional>

#include "account/device_service.hpp"
#include "account/devices_notifier.hpp"
#include "ui/device_connect_flow.hpp"

namespace lumaris::app {

// What the devices page shows: the account's devices in display order, whether the list is
// loading, and which card is this device's.
struct DevicesScreenState {
    QList<Device> devices;
    bool loading = false;
    std::optional<QString> thisDeviceId;

    bool operator==(const DevicesScreenState&) const = default;
};

// Online devices first, then by label compared in lower case.
QList<Device> sortDevicesForDisplay(QList<Device> devices);

// What the devices page shows on its controller's behalf, beyond connecting.
class DevicesPrompts : public ConnectPrompts {
public:
    // True when the user confirmed removing the device.
    virtual QCoro::Task<bool> confirmDeleteDevice(QString deviceLabel) = 0;
    virtual void showNotice(const QString& message, std::chrono::milliseconds duration) = 0;
};

// The devices page's logic: refreshing, deleting offline devices and connecting. Each operation
// runs to its end when the page goes away, and shows nothing after that. Lives on the UI thread
// as long as the page; its parts must outlive it.
class DevicesController final : public QObject {
    Q_OBJECT

public:
    struct Parts {
        DeviceService& devices;
        const DevicesNotifier& list;
        DeviceConnectParts connect;
        std::function<std::optional<QString>()> thisDeviceId;
        std::function<void(const QString& location)> go;
    };

    DevicesController(Parts parts, DevicesPrompts& prompts, QObject* parent = nullptr);

    DevicesScreenState state() const;

    void refresh();
    void connectTo(const QString& deviceId);
    void deleteDevice(const QString& deviceId);

    QCoro::Task<> refreshDevices();
    QCoro::Task<> connectToDevice(QString deviceId);
    QCoro::Task<> removeDevice(QString deviceId);

Q_SIGNALS:
    void stateChanged(const lumaris::app::DevicesScreenState& state);

private:
    std::optional<Device> listed(const QString& deviceId) const;

    Parts parts_;
    DevicesPrompts& prompts_;
};

}  // namespace lumaris::app
