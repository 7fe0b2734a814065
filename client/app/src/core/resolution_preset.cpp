/*
 * Holds a fixed table of named stream sizes and finds an entry by its exact, case-sensitive name.
 */
#include "core/resolution_preset.hpp"

#include <array>

namespace lumaris::app {

std::span<const ResolutionPreset> resolutionPresets() {
    // Built on the first call and kept until the program exits, so the returned span stays valid.
    static const std::array<ResolutionPreset, 5> presets{{
        {QStringLiteral("4K"), 3840, 2160},
        {QStringLiteral("1440p"), 2560, 1440},
        {QStringLiteral("1080p"), 1920, 1080},
        {QStringLiteral("720p"), 1280, 720},
        {QStringLiteral("480p"), 854, 480},
    }};
    return presets;
}

std::optional<ResolutionPreset> findResolutionPreset(QStringView name) {
    for (const ResolutionPreset& preset : resolutionPresets()) {
        if (preset.name == name) return preset;
    }
    return std::nullopt;
}

}  // namespace lumaris::app
