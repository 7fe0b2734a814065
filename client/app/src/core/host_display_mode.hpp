#pragma once

#include <QJsonObject>
#include <QList>
#include <QSize>
#include <QString>

#include <optional>

namespace lumaris::app {

// A display mode the host offers; a missing or non-numeric value reads as 0.
struct HostDisplayMode {
    int width = 0;
    int height = 0;
    int refresh = 0;

    static HostDisplayMode fromJson(const QJsonObject& json);
    // "1920 x 1080".
    QString label() const;
    bool operator==(const HostDisplayMode&) const = default;
};

// The host's "display_modes" message: its modes in its order (none without a width or height)
// and the current size (none unless both sides are positive).
struct HostDisplayModes {
    QList<HostDisplayMode> modes;
    std::optional<QSize> current;
};

HostDisplayModes readHostDisplayModes(const QJsonObject& message);

}  // namespace lumaris::app
