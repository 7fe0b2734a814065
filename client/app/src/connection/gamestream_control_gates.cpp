/*
 * Decides by counter whether a delayed quality change or monitor reconnect may still act, and
 * keeps the monitor chosen for each device.
 */
#include "connection/gamestream_control_gates.hpp"

namespace lumaris::app {

bool GameStreamQualityCommitGate::commitIfLatest(std::int64_t token, const std::function<void()>& action) {
    if (token != counter_) return false;
    action();
    return true;
}

std::int64_t GameStreamMonitorReconnectGate::issue(const QString& deviceId) {
    // Only one device is held, so issuing for another makes the earlier device's token obsolete.
    deviceId_ = deviceId;
    return ++counter_;
}

void GameStreamMonitorReconnectGate::invalidate() {
    deviceId_.clear();
    // Clearing the id alone would leave an old token valid for an empty device id; the new count
    // rules that out.
    ++counter_;
}

void GameStreamMonitorIntentStore::remember(const QString& deviceId, int monitorId) {
    if (deviceId.isEmpty() || monitorId < 0) return;
    monitors_[deviceId] = monitorId;
}

int GameStreamMonitorIntentStore::forDevice(const QString& deviceId) const {
    const auto found = monitors_.find(deviceId);
    // Monitor 0 can also be remembered, so the result does not tell the two cases apart.
    return found == monitors_.end() ? 0 : found->second;
}

bool gameStreamMonitorSwitchRequiresReconnect(qint64 currentMonitor, bool gameStreamMode, int requestedMonitor,
                                              const QString& resolutionSetting) {
    return gameStreamMode && resolutionSetting == u"Native" && requestedMonitor != currentMonitor;
}

QString nativeMonitorReconnectFailureMessage(const QString& error) {
    return QStringLiteral("Native monitor switch failed after stream teardown. Reconnect to retry: ") + error;
}

}  // namespace lumaris::app
