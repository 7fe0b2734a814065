/*
 * Holds the current device list state and emits stateChanged on every update, even one that
 * changes nothing. Loading and errors keep the devices already held; only setDevices replaces
 * them.
 */
#include "account/devices_notifier.hpp"

namespace lumaris::app {

void DevicesNotifier::setLoading() {
    // An earlier error stays set while loading.
    DevicesState next = state_;
    next.loading = true;
    publish(std::move(next));
}

void DevicesNotifier::setDevices(QList<Device> devices) {
    publish({.devices = std::move(devices)});
}

void DevicesNotifier::setError() {
    DevicesState next = state_;
    next.loading = false;
    next.error = QStringLiteral("Failed to fetch devices");
    publish(std::move(next));
}

void DevicesNotifier::publish(DevicesState next) {
    state_ = std::move(next);
    Q_EMIT stateChanged(state_);
}

}  // namespace lumaris::app
