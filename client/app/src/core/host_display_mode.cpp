#include "core/host_display_mode.hpp"

#include <QJsonArray>

#include <cmath>

namespace lumaris::app {
namespace {

int numberAt(const QJsonObject& json, QStringView key) {
    const QJsonValue value = json.value(key);
    return value.isDouble() && std::isfinite(value.toDouble()) ? static_cast<int>(value.toDouble()) : 0;
}

}  // namespace

HostDisplayMode HostDisplayMode::fromJson(const QJsonObject& json) {
    return {numberAt(json, u"width"), numberAt(json, u"height"), numberAt(json, u"refresh")};
}

QString HostDisplayMode::label() const {
    return QStringLiteral("%1 x %2").arg(width).arg(height);
}

HostDisplayModes readHostDisplayModes(const QJsonObject& message) {
    HostDisplayModes result;
    for (const QJsonValue& entry : message.value(u"modes").toArray()) {
        if (!entry.isObject()) continue;
        const HostDisplayMode mode = HostDisplayMode::fromJson(entry.toObject());
        if (mode.width > 0 && mode.height > 0) result.modes.append(mode);
    }
    const QJsonValue current = message.value(u"current");
    if (current.isObject()) {
        const HostDisplayMode size = HostDisplayMode::fromJson(current.toObject());
        if (size.width > 0 && size.height > 0) result.current = QSize(size.width, size.height);
    }
    return result;
}

}  // namespace lumaris::app
