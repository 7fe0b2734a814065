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

// A display offers a few dozen modes; the quality dialog makes a tile of each.
inline constexpr qsizetype kMaximumHostDisplayModes = 64;

// Modes as the viewer keeps them: each once, the largest first, at most kMaximumHostDisplayModes;
// `ignored` counts the distinct modes beyond those.
struct KeptHostDisplayModes {
    QList<HostDisplayMode> modes;
    qsizetype ignored = 0;
};
KeptHostDisplayModes keepHostDisplayModes(QList<HostDisplayMode> modes);

// The host's "display_modes" message: its modes as kept (none without a width or height) and the
// current size (none unless both sides are positive).
struct HostDisplayModes {
    KeptHostDisplayModes kept;
    std::optional<QSize> current;
};

HostDisplayModes readHostDisplayModes(const QJsonObject& message);

}  // namespace lumaris::app
