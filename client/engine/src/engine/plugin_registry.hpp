#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary_messenger.hpp"
#include "engine/texture_registry.hpp"

namespace lumaris::engine {

// What a plugin of the program registers with: the host side of the messenger and the textures.
class PluginRegistrar {
public:
    PluginRegistrar(std::string key, BinaryMessenger messenger, TextureRegistry& textures)
        : key_(std::move(key)), messenger_(std::move(messenger)), textures_(&textures) {}

    const std::string& key() const { return key_; }
    BinaryMessenger messenger() const { return messenger_; }
    TextureRegistry& textureRegistry() const { return *textures_; }

private:
    std::string key_;
    BinaryMessenger messenger_;
    TextureRegistry* textures_;
};

// Hands out one registrar per plugin key (normally the plugin's class name) and remembers the
// order in which keys were asked for. Main thread only.
class PluginRegistry {
public:
    PluginRegistry(BinaryMessenger messenger, TextureRegistry& textures)
        : messenger_(std::move(messenger)), textures_(&textures) {}

    // Asking again for a key gives the same registrar; every request is recorded.
    PluginRegistrar& registrarForPlugin(std::string_view key);
    const std::vector<std::string>& requestedKeys() const { return requestedKeys_; }

private:
    BinaryMessenger messenger_;
    TextureRegistry* textures_;
    std::map<std::string, std::unique_ptr<PluginRegistrar>, std::less<>> registrars_;
    std::vector<std::string> requestedKeys_;
};

}  // namespace lumaris::engine
