#include "generated_plugin_registrant.hpp"

namespace lumaris::program {

void registerGeneratedPlugins(engine::PluginRegistry& registry) {
    for (const std::string_view key : kGeneratedPluginKeys) registry.registrarForPlugin(key);
}

}  // namespace lumaris::program
