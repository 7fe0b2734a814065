#include "ui/saved_device_pin.hpp"

namespace lumaris::app {
namespace {

QString keyFor(const QString& deviceId) {
    return QStringLiteral("saved_pin_") + deviceId;
}

}  // namespace

std::optional<QString> loadSavedPin(const PreferenceStore& store, const QString& deviceId) {
    const auto stored = readString(store, keyFor(deviceId));
    return stored ? *stored : std::nullopt;
}

void saveDevicePin(PreferenceStore& store, const QString& deviceId, const QString& pin) {
    if (pin.isEmpty()) {
        forgetDevicePin(store, deviceId);
        return;
    }
    // A PIN that could not be kept is asked for again next time.
    (void)writePreference(store, keyFor(deviceId), pin);
}

void forgetDevicePin(PreferenceStore& store, const QString& deviceId) {
    (void)removePreference(store, keyFor(deviceId));
}

}  // namespace lumaris::app
