/*
 * Turns the host's JSON list of display modes into a sorted list of limited length without
 * duplicates, plus the current size. readHostDisplayModes parses each entry, drops those without a
 * positive width and height, and passes the rest to keepHostDisplayModes, which orders and cuts
 * them.
 */
#include "core/host_display_mode.hpp"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace lumaris::app {
namespace {

int numberAt(const QJsonObject& json, QStringView key) {
    const QJsonValue value = json.value(key);
    // The cast drops the fraction, so 59.94 reads as 59.
    return value.isDouble() && std::isfinite(value.toDouble()) ? static_cast<int>(value.toDouble()) : 0;
}

}  // namespace

HostDisplayMode HostDisplayMode::fromJson(const QJsonObject& json) {
    return {numberAt(json, u"width"), numberAt(json, u"height"), numberAt(json, u"refresh")};
}

QString HostDisplayMode::label() const {
    return QStringLiteral("%1 x %2").arg(width).arg(height);
}

KeptHostDisplayModes keepHostDisplayModes(QList<HostDisplayMode> modes) {
    const auto larger = [](const HostDisplayMode& a, const HostDisplayMode& b) {
        return std::tie(a.width, a.height, a.refresh) > std::tie(b.width, b.height, b.refresh);
    };
    // Sorting puts equal modes side by side, which std::unique needs, and the smallest at the end,
    // where the cut falls.
    std::ranges::sort(modes, larger);
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    KeptHostDisplayModes kept{std::move(modes), 0};
    if (kept.modes.size() > kMaximumHostDisplayModes) {
        // Must be counted before the resize: 70 distinct modes give 6 ignored and 64 kept.
        kept.ignored = kept.modes.size() - kMaximumHostDisplayModes;
        kept.modes.resize(kMaximumHostDisplayModes);
        kept.modes.squeeze();
    }
    return kept;
}

HostDisplayModes readHostDisplayModes(const QJsonObject& message) {
    HostDisplayModes result;
    QList<HostDisplayMode> modes;
    for (const QJsonValue& entry : message.value(u"modes").toArray()) {
        if (!entry.isObject()) continue;
        const HostDisplayMode mode = HostDisplayMode::fromJson(entry.toObject());
        // The refresh rate is not checked, so a mode without one is kept with 0.
        if (mode.width > 0 && mode.height > 0) modes.append(mode);
    }
    result.kept = keepHostDisplayModes(std::move(modes));
    const QJsonValue current = message.value(u"current");
    if (current.isObject()) {
        const HostDisplayMode size = HostDisplayMode::fromJson(current.toObject());
        if (size.width > 0 && size.height > 0) result.current = QSize(size.width, size.height);
    }
    return result;
}

}  // namespace lumaris::app
