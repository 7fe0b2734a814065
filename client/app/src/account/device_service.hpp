#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QString>

#include <QCoroTask>

#include <expected>

#include "account/auth_notifier.hpp"
#include "account/auth_service.hpp"
#include "account/device.hpp"
#include "account/devices_notifier.hpp"
#include "core/clock.hpp"
#include "core/settings_notifier.hpp"

class QNetworkAccessManager;

namespace lumaris::app {

// The named logger of the device directory.
Q_DECLARE_LOGGING_CATEGORY(deviceServiceLog)

enum class DeviceErrorKind {
    InvalidAccessId,   // "Enter the 9-digit ID"
    AccessIdNotFound,  // "ID not found"
    DeviceOffline,     // "The other device is offline"
    SessionExpired,    // "Session expired. Please log in again."
    InvalidDeviceId,
    FetchFailed,    // "Failed to fetch devices"
    RenameFailed,   // "Failed to rename device"
    PinFailed,      // "Failed to set PIN"
    DeleteRefused,  // the service's message, or "Failed to delete device"
    RequestFailed,  // the request did not get through, or was answered with an error status
};

struct DeviceError {
    DeviceErrorKind kind;
    QString message;

    // The error with its fixed text.
    static DeviceError of(DeviceErrorKind kind);
};

// Client of the service's device directory. Each call carries the current access token, refreshed
// first when it expires within 60 s; a 401 is not retried. Device ids go into paths
// percent-encoded, as one segment each. Lives on the UI thread.
class DeviceService {
public:
    DeviceService(AuthService& auth, const AuthNotifier& authState, DevicesNotifier& devices,
                  const SettingsNotifier& settings, QNetworkAccessManager& network, Clock& clock);

    // Also publishes the list, or the failure, through the devices notifier.
    QCoro::Task<std::expected<QList<Device>, DeviceError>> fetchDevices();
    QCoro::Task<std::expected<Device, DeviceError>> fetchDevice(QString deviceId);
    QCoro::Task<std::expected<void, DeviceError>> deleteDevice(QString deviceId);
    QCoro::Task<std::expected<void, DeviceError>> renameDevice(QString deviceId, QString name);
    QCoro::Task<std::expected<void, DeviceError>> setDevicePin(QString deviceId, QString pin);
    // The online device behind a 9-digit access id; separators between the digits are ignored.
    QCoro::Task<std::expected<Device, DeviceError>> resolveAccessId(QString input);

private:
    QCoro::Task<std::expected<QList<Device>, DeviceError>> loadDevices();
    QCoro::Task<std::expected<void, DeviceError>> changeDevice(QString deviceId, QString change, QByteArray body,
                                                               DeviceErrorKind refused);
    QCoro::Task<std::expected<void, DeviceError>> ensureFreshToken();
    QCoro::Task<std::expected<HttpResponse, DeviceError>> send(QByteArray verb, QString path, QByteArray body = {});

    AuthService& auth_;
    const AuthNotifier& authState_;
    DevicesNotifier& devices_;
    const SettingsNotifier& settings_;
    QNetworkAccessManager& network_;
    Clock& clock_;
};

}  // namespace lumaris::app
