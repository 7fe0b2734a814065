#pragma once

#include <array>
#include <string_view>

#include "engine/plugin_registry.hpp"

namespace lumaris::program {

// The class names of the UI toolkit's published plugins, in the order they are registered.
inline constexpr std::array<std::string_view, 15> kGeneratedPluginKeys{
    "DesktopDropPlugin",  "DeviceInfoPlugin",      "FileSelectorPlugin",      "WebRtcPlugin",
    "GamepadsPlugin",     "IdentitySignInPlugin",  "EngineContextPlugin",     "PackageInfoPlugin",
    "PathProviderPlugin", "ScreenRetrieverPlugin", "SharedPreferencesPlugin", "ClipboardDropPlugin",
    "TrayManagerPlugin",  "UrlLauncherPlugin",     "WindowManagerPlugin",
};

// Registers the toolkit's plugins with the engine, each through the registrar handed out under
// its class name. On this platform Qt provides what the others wrap, so only the WebRTC engine's
// plugin opens a channel; the other registrations only claim their registrar.
void registerGeneratedPlugins(engine::PluginRegistry& registry);

}  // namespace lumaris::program
