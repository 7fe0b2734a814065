/*
 * Every public call here follows the same path: check the input, let ensureFreshToken renew the
 * token if needed, send the request through send, then turn the HTTP status and JSON body into a
 * value or a DeviceError. Bad input is refused before the token or the network is touched. The
 * token step has to come before send, because send reads the access token at the moment it builds
 * the request. Only fetchDevices also reports to the devices notifier; the other calls leave the
 * published list as it is and just return their result.
 */
#include "account/device_service.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/log_service.hpp"
#include "core/service_request.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(deviceServiceLog, "DeviceService")

namespace {

constexpr HttpLimits kLimits{.send = std::chrono::seconds(15), .response = std::chrono::seconds(30)};
constexpr qsizetype kAccessIdDigits = 9;

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// "/api/devices/<id>" with the id as one percent-encoded segment; dot segments are refused
// because a server or proxy may resolve them against the rest of the path.
std::expected<QString, DeviceError> devicePath(const QString& deviceId) {
    // Percent-encoding leaves dots unchanged, so encoding alone would let "." and ".." through as
    // dot segments. An empty id would produce "/api/devices/", which names no device.
    if (deviceId.isEmpty() || deviceId == u"." || deviceId == u"..") {
        return std::unexpected(DeviceError::of(DeviceErrorKind::InvalidDeviceId));
    }
    // A slash in the id is encoded too, so "a/b" gives "/api/devices/a%2Fb" and cannot add a path
    // segment.
    return QStringLiteral("/api/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(deviceId));
}

// Keeps the number for the user: 503 gives "Request failed with status 503".
DeviceError statusError(int status) {
    return {DeviceErrorKind::RequestFailed, QStringLiteral("Request failed with status %1").arg(status)};
}

// A body that is not JSON, or not an object, turns into an empty object here. It then fails in
// Device::fromJson for its missing required keys, and that text becomes the error message.
std::expected<Device, DeviceError> readDevice(const QByteArray& body) {
    auto device = Device::fromJson(QJsonDocument::fromJson(body).object());
    if (!device) return std::unexpected(DeviceError{DeviceErrorKind::RequestFailed, device.error()});
    return *device;
}

// All or nothing: one entry that cannot be read fails the whole list, so a caller never gets a
// shortened list that looks complete.
std::expected<QList<Device>, DeviceError> readDeviceList(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Unparsable input gives a null document and ends here as well, while "[]" passes and yields
    // an empty list.
    if (!document.isArray())
        return std::unexpected(
            DeviceError{DeviceErrorKind::RequestFailed, QStringLiteral("device list is not a JSON array")});
    QList<Device> devices;
    for (const QJsonValue& entry : document.array()) {
        auto device = Device::fromJson(entry);
        if (!device) return std::unexpected(DeviceError{DeviceErrorKind::RequestFailed, device.error()});
        devices.append(std::move(*device));
    }
    return devices;
}

}  // namespace

DeviceError DeviceError::of(DeviceErrorKind kind) {
    // There is no default case, so a compiler can warn when a new kind has no text. The return
    // after the switch covers values outside the enumerators.
    switch (kind) {
        case DeviceErrorKind::InvalidAccessId:
            return {kind, QStringLiteral("Enter the 9-digit ID")};
        case DeviceErrorKind::AccessIdNotFound:
            return {kind, QStringLiteral("ID not found")};
        case DeviceErrorKind::DeviceOffline:
            return {kind, QStringLiteral("The other device is offline")};
        case DeviceErrorKind::SessionExpired:
            return {kind, QStringLiteral("Session expired. Please log in again.")};
        case DeviceErrorKind::InvalidDeviceId:
            return {kind, QStringLiteral("deviceId: must be a non-empty id other than \".\" and \"..\"")};
        case DeviceErrorKind::FetchFailed:
            return {kind, QStringLiteral("Failed to fetch devices")};
        case DeviceErrorKind::RenameFailed:
            return {kind, QStringLiteral("Failed to rename device")};
        case DeviceErrorKind::PinFailed:
            return {kind, QStringLiteral("Failed to set PIN")};
        case DeviceErrorKind::DeleteRefused:
            return {kind, QStringLiteral("Failed to delete device")};
        case DeviceErrorKind::RequestFailed:
            return {kind, QStringLiteral("Request failed")};
    }
    return {kind, {}};
}

// Only references are kept, so all six objects must outlive this service and any of its calls that
// are still suspended.
DeviceService::DeviceService(AuthService& auth, const AuthNotifier& authState, DevicesNotifier& devices,
                             const SettingsNotifier& settings, QNetworkAccessManager& network, Clock& clock)
    : auth_(auth), authState_(authState), devices_(devices), settings_(settings), network_(network), clock_(clock) {}

QCoro::Task<std::expected<QList<Device>, DeviceError>> DeviceService::fetchDevices() {
    // Published before the first suspension, so listeners see the loading state for the whole
    // token refresh and request.
    devices_.setLoading();
    auto devices = co_await loadDevices();
    if (!devices) {
        qCWarning(deviceServiceLog).noquote() << QStringLiteral("Failed to fetch devices: ") + devices.error().message;
        // The notifier gets no cause; the specific error goes to the log and to the caller.
        devices_.setError();
        co_return devices;
    }
    // Passes a copy, since the list is still needed for the log lines and the result.
    devices_.setDevices(*devices);
    qCInfo(deviceServiceLog).noquote() << QStringLiteral("Fetched %1 devices").arg(devices->size());
    for (const Device& device : *devices) {
        // The four-argument arg() fills all places in one pass, so a device name that itself
        // contains "%2" is not expanded again.
        const QString line = QStringLiteral("  - %1 (%2): online=%3, hasPin=%4")
                                 .arg(device.label(), device.id, boolText(device.isOnline), boolText(device.hasPin));
        qCInfo(deviceServiceLog).noquote() << line;
        printToConsole(QStringLiteral("[DeviceService] ") + line);
    }
    co_return devices;
}

// Kept apart from fetchDevices so that every failure, from token to parsing, comes back to the one
// place that publishes it.
QCoro::Task<std::expected<QList<Device>, DeviceError>> DeviceService::loadDevices() {
    const auto fresh = co_await ensureFreshToken();
    if (!fresh) co_return std::unexpected(fresh.error());
    const auto response = co_await send("GET", QStringLiteral("/api/devices"));
    if (!response) co_return std::unexpected(response.error());
    // Any status but 200 becomes the same fixed text; unlike in fetchDevice, the number is
    // dropped.
    if (response->status != 200) co_return std::unexpected(DeviceError::of(DeviceErrorKind::FetchFailed));
    co_return readDeviceList(response->body);
}

// The id is taken by value, here and in the other coroutines, because the parameter must stay
// valid in the coroutine's frame after the caller has moved on.
QCoro::Task<std::expected<Device, DeviceError>> DeviceService::fetchDevice(QString deviceId) {
    const auto path = devicePath(deviceId);
    if (!path) co_return std::unexpected(path.error());
    const auto fresh = co_await ensureFreshToken();
    if (!fresh) co_return std::unexpected(fresh.error());
    const auto response = co_await send("GET", *path);
    if (!response) co_return std::unexpected(response.error());
    if (response->status != 200) co_return std::unexpected(statusError(response->status));
    co_return readDevice(response->body);
}

QCoro::Task<std::expected<void, DeviceError>> DeviceService::deleteDevice(QString deviceId) {
    const auto path = devicePath(deviceId);
    if (!path) co_return std::unexpected(path.error());
    const auto fresh = co_await ensureFreshToken();
    if (!fresh) co_return fresh;
    const auto response = co_await send("DELETE", *path);
    if (!response) co_return std::unexpected(response.error());
    // Server failures are split off first, so their bodies are not shown as a reason for refusal.
    // A 503 gives RequestFailed with the number; a 403 goes on to the next check.
    if (response->status >= 500) co_return std::unexpected(statusError(response->status));
    if (response->status != 200) {
        // Prefers the service's own explanation and falls back to the fixed text when the body
        // holds none.
        const auto reason = serviceMessage(response->body);
        co_return std::unexpected(reason ? DeviceError{DeviceErrorKind::DeleteRefused, *reason}
                                         : DeviceError::of(DeviceErrorKind::DeleteRefused));
    }
    qCInfo(deviceServiceLog).noquote() << QStringLiteral("Device deleted: ") + deviceId;
    co_return {};
}

// Sends {"name": ...} to "/api/devices/<id>/name" through changeDevice; a failure is returned
// without being logged here.
QCoro::Task<std::expected<void, DeviceError>> DeviceService::renameDevice(QString deviceId, QString name) {
    QByteArray body = jsonObjectBody({{"name", name}});
    auto renamed =
        co_await changeDevice(deviceId, QStringLiteral("name"), std::move(body), DeviceErrorKind::RenameFailed);
    if (renamed) qCInfo(deviceServiceLog).noquote() << QStringLiteral("Device renamed: %1 -> %2").arg(deviceId, name);
    co_return renamed;
}

// Works like renameDevice with the "pin" segment, but logs failures too. The log lines carry the
// device id or the error message, not the PIN.
QCoro::Task<std::expected<void, DeviceError>> DeviceService::setDevicePin(QString deviceId, QString pin) {
    QByteArray body = jsonObjectBody({{"pin", pin}});
    auto set = co_await changeDevice(deviceId, QStringLiteral("pin"), std::move(body), DeviceErrorKind::PinFailed);
    if (set) {
        qCInfo(deviceServiceLog).noquote() << QStringLiteral("PIN set for device: ") + deviceId;
    } else {
        qCWarning(deviceServiceLog).noquote() << QStringLiteral("Failed to set PIN: ") + set.error().message;
    }
    co_return set;
}

// The shared POST behind renameDevice and setDevicePin. `change` is appended to the path
// unencoded, so it must be a plain segment such as "name" or "pin". `refused` is the kind reported
// for any status other than 200; token and transport failures keep their own kinds.
QCoro::Task<std::expected<void, DeviceError>> DeviceService::changeDevice(QString deviceId, QString change,
                                                                          QByteArray body, DeviceErrorKind refused) {
    const auto path = devicePath(deviceId);
    if (!path) co_return std::unexpected(path.error());
    const auto fresh = co_await ensureFreshToken();
    if (!fresh) co_return fresh;
    const auto response = co_await send("POST", *path + u'/' + change, std::move(body));
    if (!response) co_return std::unexpected(response.error());
    if (response->status != 200) co_return std::unexpected(DeviceError::of(refused));
    co_return {};
}

QCoro::Task<std::expected<Device, DeviceError>> DeviceService::resolveAccessId(QString input) {
    QString digits;
    // Everything except ASCII digits is dropped, letters included: "123-456 789" becomes
    // "123456789" and passes, while "1234" fails the length check without a request. What remains
    // can go into the path without encoding.
    for (const QChar c : input) {
        if (c >= u'0' && c <= u'9') digits += c;
    }
    if (digits.size() != kAccessIdDigits) co_return std::unexpected(DeviceError::of(DeviceErrorKind::InvalidAccessId));
    const auto fresh = co_await ensureFreshToken();
    if (!fresh) co_return std::unexpected(fresh.error());
    const auto response = co_await send("GET", QStringLiteral("/api/devices/access/") + digits);
    if (!response) co_return std::unexpected(response.error());
    // Tested before the general status check, so an unknown id gets its own message instead of a
    // status number.
    if (response->status == 404) co_return std::unexpected(DeviceError::of(DeviceErrorKind::AccessIdNotFound));
    if (response->status != 200) co_return std::unexpected(statusError(response->status));
    auto device = readDevice(response->body);
    // A device that is found but offline counts as an error, so a success is always an online
    // device. A read failure skips this check and is returned below.
    if (device && !device->isOnline) co_return std::unexpected(DeviceError::of(DeviceErrorKind::DeviceOffline));
    co_return device;
}

// Does nothing while the token is still valid. A failed refresh ends the calling operation with
// SessionExpired before its request is sent.
QCoro::Task<std::expected<void, DeviceError>> DeviceService::ensureFreshToken() {
    if (!auth_.isTokenExpired()) co_return {};
    const bool refreshed = co_await auth_.refreshAccessToken();
    if (!refreshed) co_return std::unexpected(DeviceError::of(DeviceErrorKind::SessionExpired));
    co_return {};
}

// An error result means that no HTTP answer arrived. A 404 or 500 is a successful result here, so
// each caller has to check the status itself.
QCoro::Task<std::expected<HttpResponse, DeviceError>> DeviceService::send(QByteArray verb, QString path,
                                                                          QByteArray body) {
    ServiceCall call{std::move(verb), std::move(path), std::move(body), kLimits};
    // The server address and token are read anew for each call, so a change to either applies from
    // the next request.
    auto response = co_await sendServiceCall(network_, clock_, settings_.settings().serverUrl,
                                             authState_.state().accessToken, std::move(call));
    if (!response) {
        // The request never got an answer: the service is down or out of reach, which is what the
        // user needs to know, rather than the socket's own words.
        co_return std::unexpected(
            DeviceError{DeviceErrorKind::RequestFailed,
                        QStringLiteral("The service cannot be reached (%1).").arg(response.error())});
    }
    co_return *response;
}

}  // namespace lumaris::app
