#pragma once

#include <QList>
#include <QObject>

#include <optional>

#include "account/device.hpp"

namespace lumaris::app {

struct DevicesState {
    QList<Device> devices;
    bool loading = false;
    std::optional<QString> error;

    bool operator==(const DevicesState&) const = default;
};

// Owns the device list the screens show. Lives on the UI thread.
class DevicesNotifier final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const DevicesState& state() const { return state_; }

    void setLoading();
    // Replaces the list; clears loading and the error.
    void setDevices(QList<Device> devices);
    // Clears loading; the error is "Failed to fetch devices" whatever the cause.
    void setError();

Q_SIGNALS:
    void stateChanged(const lumaris::app::DevicesState& state);

private:
    void publish(DevicesState next);

    DevicesState state_;
};

}  // namespace lumaris::app
