#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>

namespace lumaris::app {

// Lets only the latest GameStream quality request commit its frame rate; a disconnect
// invalidates every request issued before it. UI loop.
class GameStreamQualityCommitGate {
public:
    std::int64_t issue() { return ++counter_; }
    void invalidate() { ++counter_; }
    // Runs `action` only for the latest token.
    bool commitIfLatest(std::int64_t token, const std::function<void()>& action);

private:
    std::int64_t counter_ = 0;
};

// The one native-monitor reconnect that may still act: the latest issued, for its device.
class GameStreamMonitorReconnectGate {
public:
    std::int64_t issue(const QString& deviceId);
    bool isCurrent(const QString& deviceId, std::int64_t token) const {
        return deviceId == deviceId_ && token == counter_;
    }
    void invalidate();

private:
    std::int64_t counter_ = 0;
    QString deviceId_;
};

// The host monitor last chosen for each device, which a Native launch binds first.
class GameStreamMonitorIntentStore {
public:
    // Ignores an empty device id and a negative monitor.
    void remember(const QString& deviceId, int monitorId);
    // 0 when none is remembered.
    int forDevice(const QString& deviceId) const;

private:
    std::map<QString, int> monitors_;
};

// Another monitor can be shown only by launching again when the stream runs in GameStream mode at
// the host's native resolution ("Native").
bool gameStreamMonitorSwitchRequiresReconnect(qint64 currentMonitor, bool gameStreamMode, int requestedMonitor,
                                              const QString& resolutionSetting);
QString nativeMonitorReconnectFailureMessage(const QString& error);

}  // namespace lumaris::app
