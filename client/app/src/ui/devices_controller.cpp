/*
 * Backs a device list page: it turns the notifier's list into sorted display state and runs
 * refresh, connect and delete as coroutines. The public methods start these and drop the returned
 * task, so failures are reported through the prompts and not to the caller. After a wait, a
 * QPointer to the controller is checked before the prompts are used, because the page may be
 * closed by then.
 */
#include "ui/devices_controller.hpp"

#include <algorithm>

namespace lumaris::app {
namespace {

constexpr std::chrono::seconds kDeletedNotice(4);

}  // namespace

QList<Device> sortDevicesForDisplay(QList<Device> devices) {
    // Online devices come first, then labels without regard to case: online "beta" precedes
    // offline "Alpha". The stable sort leaves devices that are alike in both in list order.
    std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        if (a.isOnline != b.isOnline) return a.isOnline;
        return a.label().toLower() < b.label().toLower();
    });
    return devices;
}

DevicesController::DevicesController(Parts parts, DevicesPrompts& prompts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), prompts_(prompts) {
    connect(&parts_.list, &DevicesNotifier::stateChanged, this, [this] { Q_EMIT stateChanged(state()); });
}

DevicesScreenState DevicesController::state() const {
    const DevicesState& list = parts_.list.state();
    return {
        .devices = sortDevicesForDisplay(list.devices),
        .loading = list.loading,
        .thisDeviceId = parts_.thisDeviceId(),
    };
}

void DevicesController::refresh() {
    refreshDevices();
}

void DevicesController::connectTo(const QString& deviceId) {
    connectToDevice(deviceId);
}

void DevicesController::deleteDevice(const QString& deviceId) {
    removeDevice(deviceId);
}

std::optional<Device> DevicesController::listed(const QString& deviceId) const {
    for (const Device& device : parts_.list.state().devices) {
        if (device.id == deviceId) return device;
    }
    return std::nullopt;
}

QCoro::Task<> DevicesController::refreshDevices() {
    const QPointer<DevicesController> self(this);
    const auto fetched = co_await parts_.devices.fetchDevices();
    if (!self || fetched) co_return;
    prompts_.showError(QStringLiteral("Failed to load devices: ") + fetched.error().message);
}

// Takes the id by value, since the coroutine may run on after the caller's string is gone.
QCoro::Task<> DevicesController::connectToDevice(QString deviceId) {
    const QPointer<DevicesController> self(this);
    const QPointer<QObject> owner(this);
    const auto fresh = co_await parts_.devices.fetchDevice(deviceId);
    if (!self) co_return;
    if (!fresh) {
        prompts_.showError(withoutExceptionPrefix(fresh.error().message));
        co_return;
    }
    if (!fresh->isOnline) {
        prompts_.showError(fresh->label() + QStringLiteral(" is offline."));
        co_return;
    }
    // Qualified because the plain name would find the member function of the same name.
    const auto session = co_await lumaris::app::connectToDevice(*fresh, parts_.connect, prompts_, owner);
    if (!self || !session) co_return;
    parts_.go(QStringLiteral("/remote/") + *session);
}

QCoro::Task<> DevicesController::removeDevice(QString deviceId) {
    // A copy, so the id and label stay valid if the list changes during the waits.
    const auto device = listed(deviceId);
    if (!device) co_return;
    if (device->isOnline) {
        prompts_.showError(device->label() + QStringLiteral(" is online. Disconnect it first."));
        co_return;
    }
    const QPointer<DevicesController> self(this);
    // The deletion goes on without the page.
    DeviceService& service = parts_.devices;
    const QString label = device->label();
    const bool confirmed = co_await prompts_.confirmDeleteDevice(label);
    // A page closed during the dialog counts as a refusal: nothing is deleted.
    if (!self || !confirmed) co_return;
    const auto deleted = co_await service.deleteDevice(device->id);
    if (deleted) {
        // Runs even when the page is gone. The notice waits for it, and a failed refresh shows its
        // own error instead.
        const auto refreshed = co_await service.fetchDevices();
        if (!self) co_return;
        if (refreshed) {
            prompts_.showNotice(device->label() + QStringLiteral(" deleted"), kDeletedNotice);
            co_return;
        }
        prompts_.showError(withoutExceptionPrefix(refreshed.error().message));
        co_return;
    }
    if (self) prompts_.showError(withoutExceptionPrefix(deleted.error().message));
}

}  // namespace lumaris::app
