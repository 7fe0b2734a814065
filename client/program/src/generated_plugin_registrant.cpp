/*
 * Walks the plugin keys in order, requests a registrar for each and passes only the WebRTC one to
 * a plugin.
 */
#include "generated_plugin_registrant.hpp"

#include "webrtc_plugin.hpp"

namespace lumaris::program {

void registerGeneratedPlugins(engine::PluginRegistry& registry) {
    for (const std::string_view key : kGeneratedPluginKeys) {
        const auto& registrar = registry.registrarForPlugin(key);
        if (key == "WebRtcPlugin") webrtc::WebRtcPlugin::registerWith(registrar);
    }
}

}  // namespace lumaris::program
