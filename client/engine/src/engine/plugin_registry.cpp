/*
 * Creates a plugin's registrar on the first request for its key and keeps ownership, so returned
 * references stay valid while the registry lives.
 */
#include "engine/plugin_registry.hpp"

namespace lumaris::engine {

PluginRegistrar& PluginRegistry::registrarForPlugin(std::string_view key) {
    requestedKeys_.emplace_back(key);
    auto found = registrars_.find(key);
    if (found == registrars_.end()) {
        found =
            registrars_
                .emplace(std::string(key), std::make_unique<PluginRegistrar>(std::string(key), messenger_, *textures_))
                .first;
    }
    return *found->second;
}

}  // namespace lumaris::engine
