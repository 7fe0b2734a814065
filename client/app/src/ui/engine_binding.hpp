#pragma once

#include <QStringList>

#include "engine/binary_messenger.hpp"
#include "engine/texture_registry.hpp"
#include "engine/uncaught_errors.hpp"

class QWidget;

namespace lumaris::app {

// What the engine gives App's entry point: the command-line arguments after the program path,
// App's side of the channels, the textures, the error hooks and the view App draws in. The
// engine outlives App.
struct EngineBinding {
    QStringList arguments;
    engine::BinaryMessenger messenger;
    engine::TextureRegistry* textures = nullptr;
    engine::UncaughtErrorHooks* errorHooks = nullptr;
    QWidget* view = nullptr;
};

}  // namespace lumaris::app
