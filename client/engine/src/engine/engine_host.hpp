#pragma once

#include <QStringList>

#include "engine/binary_messenger.hpp"
#include "engine/plugin_registry.hpp"
#include "engine/texture_registry.hpp"
#include "engine/uncaught_errors.hpp"

namespace lumaris::engine {

// What the engine is started with: the arguments App's entry point receives.
class EngineProject {
public:
    void setEntrypointArguments(QStringList arguments) { entrypointArguments_ = std::move(arguments); }
    const QStringList& entrypointArguments() const { return entrypointArguments_; }

private:
    QStringList entrypointArguments_;
};

// One running engine, what the main window installs as its view controller: it owns the
// messenger between App and the program, the textures App's views draw, and the plugin registry
// through which the program registers its channels. Made and destroyed on the main thread.
class EngineHost {
public:
    explicit EngineHost(EngineProject project)
        : project_(std::move(project)), plugins_(messenger_.hostSide(), textures_) {}
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    const EngineProject& project() const { return project_; }
    BinaryMessenger appMessenger() const { return messenger_.appSide(); }
    BinaryMessenger hostMessenger() const { return messenger_.hostSide(); }
    TextureRegistry& textureRegistry() { return textures_; }
    PluginRegistry& pluginRegistry() { return plugins_; }
    UncaughtErrorHooks& uncaughtErrorHooks() { return errorHooks_; }

private:
    EngineProject project_;
    // Declared before the messenger: handlers it releases may still unregister textures.
    TextureRegistry textures_;
    EngineMessenger messenger_;
    PluginRegistry plugins_;
    UncaughtErrorHooks errorHooks_;
};

}  // namespace lumaris::engine
