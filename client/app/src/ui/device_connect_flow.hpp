#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

#include "account/device.hpp"
#include "core/preference_store.hpp"
#include "core/settings_notifier.hpp"
#include "ui/device_connector.hpp"

namespace lumaris::app {

// What the PIN dialog answers: the PIN as typed, and whether to remember it.
struct PinEntry {
    QString pin;
    bool save = false;

    bool operator==(const PinEntry&) const = default;
};

// What a connecting screen shows on its controller's behalf.
class ConnectPrompts {
public:
    virtual ~ConnectPrompts() = default;
    // Nothing when the user cancelled.
    virtual QCoro::Task<std::optional<PinEntry>> askPin(QString deviceLabel) = 0;
    // The modal progress indicator that cannot be dismissed.
    virtual void showProgress(bool shown) = 0;
    virtual void showError(const QString& message) = 0;
};

struct DeviceConnectParts {
    PreferenceStore& store;
    DeviceConnector& connector;
    const SettingsNotifier& settings;
};

// Connects to `device` (a fresh record): the PIN (none without one; a saved one of 4 or more
// characters without asking; else the dialog), the connect call under a progress indicator, and
// the reconnect details. A failed call forgets the device's saved PIN and shows "Connection
// failed: " with the error. Answers the session id, or nothing when cancelled, failed or when
// `owner` (whose lifetime bounds `prompts`) went away meanwhile.
QCoro::Task<std::optional<QString>> connectToDevice(Device device, DeviceConnectParts parts, ConnectPrompts& prompts,
                                                    QPointer<QObject> owner);

// The error's text without its first "Exception: ", as the screens show it.
QString withoutExceptionPrefix(QString text);

}  // namespace lumaris::app
