/*
 * Runs one connection attempt from PIN to reconnect details, suspending at the dialog and at the
 * connect call. After each wait `owner` is checked before the prompts are used, since they may be
 * gone with it; the store is updated regardless.
 */
#include "ui/device_connect_flow.hpp"

#include "ui/saved_device_pin.hpp"

namespace lumaris::app {
namespace {

constexpr qsizetype kShortestSavedPin = 4;

}  // namespace

QCoro::Task<std::optional<QString>> connectToDevice(Device device, DeviceConnectParts parts, ConnectPrompts& prompts,
                                                    QPointer<QObject> owner) {
    // `save` stays false for a PIN taken from the store, so that one is not written again.
    PinEntry entry;
    if (device.hasPin) {
        const auto saved = loadSavedPin(parts.store, device.id);
        if (saved && saved->size() >= kShortestSavedPin) {
            entry.pin = *saved;
        } else {
            const QString label = device.label();
            const auto asked = co_await prompts.askPin(label);
            if (!owner || !asked) co_return std::nullopt;
            entry = *asked;
        }
    }
    prompts.showProgress(true);
    const QString codec = parts.settings.settings().preferredCodec;
    const auto session = co_await parts.connector.directConnectToDevice(device.id, entry.pin, codec);
    if (!session) {
        forgetDevicePin(parts.store, device.id);
        if (!owner) co_return std::nullopt;
        prompts.showProgress(false);
        prompts.showError(QStringLiteral("Connection failed: ") + session.error());
        co_return std::nullopt;
    }
    if (entry.save) saveDevicePin(parts.store, device.id, entry.pin);
    if (!owner) co_return std::nullopt;
    // Set before the id is returned, so the details are in place when the caller opens the
    // session.
    parts.connector.setReconnectInfo(*session, device.id, entry.pin, device.platform);
    prompts.showProgress(false);
    co_return *session;
}

QString withoutExceptionPrefix(QString text) {
    const qsizetype at = text.indexOf(QStringLiteral("Exception: "));
    // 11 is the length of "Exception: "; "Load Exception: timeout" becomes "Load timeout".
    if (at >= 0) text.remove(at, 11);
    return text;
}

}  // namespace lumaris::app
