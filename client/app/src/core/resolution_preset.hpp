#pragma once

#include <QString>

#include <optional>
#include <span>

namespace lumaris::app {

// A named stream resolution that the `streamResolution` setting can hold besides "Native".
struct ResolutionPreset {
    QString name;
    int width = 0;
    int height = 0;
};

inline constexpr QStringView kNativeResolution = u"Native";
inline constexpr QStringView kNativeResolutionLabel = u"Host native resolution";

// The presets, largest first, in the order they are offered after "Native".
std::span<const ResolutionPreset> resolutionPresets();
std::optional<ResolutionPreset> findResolutionPreset(QStringView name);

}  // namespace lumaris::app
